#pragma once
// The installation credential: a random secret made once per installation. Whoever holds it
// signs in as the installation's user, so it is kept with owner-only permissions.

#include <string>

namespace valskarn::platform::client {

std::string NewInstallationCredential();
// Reads the credential from `file`, or makes one and writes it there (mode 0600).
std::string LoadOrCreateInstallationCredential(const std::string& file);

}  // namespace valskarn::platform::client
