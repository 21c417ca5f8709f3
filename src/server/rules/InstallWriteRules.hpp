#pragma once
// Puts the write rules in front of every client write of a backend: document sets, updates and
// transaction commits; tree sets, updates, removals, pushes and on-disconnect registrations.
// The game functions write without a Writer and pass unjudged. A refused write fails with
// ErrorCode::PermissionDenied and the message "permission denied: <reason>"; nothing is
// written.

namespace valskarn::server {
class Backend;
}

namespace valskarn::server::rules {

void InstallWriteRules(Backend& backend);

}  // namespace valskarn::server::rules
