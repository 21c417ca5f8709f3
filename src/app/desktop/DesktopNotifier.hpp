#pragma once
// System notifications on a Linux desktop, through the freedesktop notification interface
// (org.freedesktop.Notifications on the session bus).

#include <memory>
#include <string>

#include "app/SystemNotifier.hpp"

namespace valskarn::app {

// Null when the session bus cannot be reached (no desktop session).
std::shared_ptr<SystemNotifier> MakeDesktopNotifier(std::string appName = "Valskarn");

}  // namespace valskarn::app
