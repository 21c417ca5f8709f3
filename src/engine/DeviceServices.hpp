#pragma once
// What a screen may ask of the device it runs on. Every call is made on the main thread; the
// share task completes on the main thread.

#include <string>
#include <string_view>

#include "core/Task.hpp"

namespace valskarn::engine {

enum class RuntimePlatform { Android, IPhonePlayer, LinuxPlayer, WindowsPlayer, OSXPlayer };

std::string_view PlatformName(RuntimePlatform platform);

// How long the device waits before its screen sleeps.
enum class SleepTimeout { SystemSetting, NeverSleep };

enum class ShareResult { Shared, Dismissed, Unavailable };

class DeviceServices {
public:
    virtual ~DeviceServices() = default;

    virtual RuntimePlatform Platform() const = 0;
    std::string_view PlatformName() const { return engine::PlatformName(Platform()); }
    bool IsAndroid() const { return Platform() == RuntimePlatform::Android; }

    // True while the system back key (Escape on a desktop) is held down.
    virtual bool BackKeyHeld() const = 0;

    virtual void SetSleepTimeout(SleepTimeout timeout) = 0;
    virtual SleepTimeout GetSleepTimeout() const = 0;

    // Opens a web or store address in the system's browser or store.
    virtual void OpenUrl(const std::string& url) = 0;

    // Opens the native share sheet; completes once the sheet reports how it ended.
    virtual Task<ShareResult> Share(std::string subject, std::string text) = 0;

    // Keeps what the screen shows now as a picture named `name` (no extension) where the device
    // keeps the player's pictures; completes with where it went, or faults saying why not.
    virtual Task<std::string> SavePicture(std::string name) = 0;

    // Ends the application after the current frame.
    virtual void Quit() = 0;
};

}  // namespace valskarn::engine
