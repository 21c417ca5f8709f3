/*
 * Maps a platform value to its fixed name, a view of a string literal that stays valid for the
 * whole run.
 */
#include "engine/DeviceServices.hpp"

namespace valskarn::engine {

std::string_view PlatformName(RuntimePlatform platform) {
    switch (platform) {
        case RuntimePlatform::Android:
            return "Android";
        case RuntimePlatform::IPhonePlayer:
            return "IPhonePlayer";
        case RuntimePlatform::LinuxPlayer:
            return "LinuxPlayer";
        case RuntimePlatform::WindowsPlayer:
            return "WindowsPlayer";
        case RuntimePlatform::OSXPlayer:
            return "OSXPlayer";
    }
    // Reached only by a value outside the enumerators.
    return "Unknown";
}

}  // namespace valskarn::engine
