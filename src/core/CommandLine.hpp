#pragma once
// How every program answers its command line: --version and --help on stdout with 0, and any
// bad usage with its message on stderr and 2, the exit code scripts and the docs expect.

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "core/Version.hpp"

namespace valskarn {

inline constexpr int ExitBadUsage = 2;

inline std::string VersionLine(const std::string& program) {
    return program + " " + kVersion;
}

inline void AddVersionFlag(CLI::App& app, const std::string& program) {
    app.set_version_flag("--version", VersionLine(program), "Print the version and exit");
}

// CLI11 gives each kind of error its own exit code; callers only need "it was usage".
inline int UsageExit(const CLI::App& app, const CLI::ParseError& error,
                     std::ostream& out = std::cout, std::ostream& err = std::cerr) {
    const int code = app.exit(error, out, err);
    return code == 0 ? 0 : ExitBadUsage;
}

}  // namespace valskarn
