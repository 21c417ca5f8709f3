/*
 * Picks the addresses in two steps: settings installed on the device win outright, and only
 * without them is the environment read, afresh on each such call. An override from the environment
 * has to pass the link check first, so a rejected value leaves the built-in address in place.
 */
#include "app/Links.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace valskarn::app {

namespace {

struct InstalledLinks {
    LinkSettings settings;
};

void Override(std::string& field, const char* variable) {
    if (const char* value = std::getenv(variable); value != nullptr && IsOpenableLink(value)) {
        field = value;
    }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
               return std::tolower(static_cast<unsigned char>(c)) == lower;
           });
}

}  // namespace

LinkSettings LinkSettings::FromEnvironment() {
    LinkSettings settings;
    Override(settings.playStoreUrl, "VALSKARN_PLAY_STORE_URL");
    Override(settings.appleStoreUrl, "VALSKARN_APPLE_STORE_URL");
    Override(settings.videoPageUrl, "VALSKARN_VIDEO_URL");
    return settings;
}

LinkSettings LinkSettings::Of(DeviceContext& device) {
    if (auto installed = device.Get<InstalledLinks>()) {
        return installed->settings;
    }
    return FromEnvironment();
}

void LinkSettings::Install(DeviceContext& device, LinkSettings settings) {
    device.Set(std::make_shared<InstalledLinks>(InstalledLinks{std::move(settings)}));
}

bool IsOpenableLink(std::string_view url) {
    if (url.empty() || url.size() > 2048) {
        return false;
    }
    // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass instead of
    // comparing as negative.
    bool plain =
        std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c != 0x7F; });
    if (!plain) {
        return false;
    }
    constexpr std::array<std::string_view, 4> schemes = {"https://", "http://", "market://",
                                                         "itms-apps://"};
    for (auto scheme : schemes) {
        if (StartsWithNoCase(url, scheme)) {
            // Something must follow the scheme: a host or a store path.
            std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/';
        }
    }
    return false;
}

}  // namespace valskarn::app
