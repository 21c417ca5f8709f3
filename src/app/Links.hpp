#pragma once
// The web and store addresses the app opens: the two store pages and the game's video page.
// Their defaults are settings (environment variables over the built-in addresses), and only
// addresses that are web or store links are ever opened.

#include <string>
#include <string_view>

#include "core/DeviceContext.hpp"

namespace valskarn::app {

struct LinkSettings {
    std::string playStoreUrl = "https://play.google.com/store/apps/details?id=net.valskarn.game";
    std::string appleStoreUrl = "https://apps.apple.com/app/valskarn/id1000000000";
    std::string videoPageUrl = "https://valskarn.net/how-to-play";

    // The defaults above, each replaced by VALSKARN_PLAY_STORE_URL, VALSKARN_APPLE_STORE_URL or
    // VALSKARN_VIDEO_URL when that is set to an address IsOpenableLink accepts.
    static LinkSettings FromEnvironment();
    // The device's settings (installed by the app), else FromEnvironment().
    static LinkSettings Of(DeviceContext& device);
    static void Install(DeviceContext& device, LinkSettings settings);
};

// http(s) addresses with a host, and the two stores' own schemes ("market://",
// "itms-apps://"); nothing else (no file:, javascript:, intent: or custom schemes), and no
// control characters or blanks.
bool IsOpenableLink(std::string_view url);

}  // namespace valskarn::app
