#pragma once
// The commands of valskarn-admin. Every command checks what it was given before it connects,
// so a malformed command sends nothing; each prints text for people or, with --json, one JSON
// object for scripts.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace valskarn::admin {

// Exit codes.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;      // the server could not be reached, or failed
inline constexpr int ExitUsage = 2;       // a malformed command; nothing was sent
inline constexpr int ExitCredential = 3;  // the operators' credential was refused
inline constexpr int ExitRefused = 4;     // the server refused the request

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

int RunAdmin(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             const EnvironmentLookup& env);

}  // namespace valskarn::admin
