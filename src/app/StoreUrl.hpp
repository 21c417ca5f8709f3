#pragma once
// The two app-store links of a device: defaults from the link settings, refreshed from the
// realtime record protocol::StoreUrls. One instance per device for the whole run.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/Links.hpp"
#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "platform/RealtimeDb.hpp"

namespace valskarn::app {

class StoreUrl : public std::enable_shared_from_this<StoreUrl> {
public:
    static std::shared_ptr<StoreUrl> Instance(DeviceContext& device);

    // Use Instance; public only for make_shared.
    StoreUrl(DeviceContext& device, LinkSettings defaults);

    // Signs in, reads the store links record and takes the links it holds. A record that cannot be
    // read or parsed is logged and puts both links back to their defaults; a link that is not a web
    // or store address is logged and ignored. Faults only when the sign-in fails (links unchanged).
    Task<void> UpdateUrls();

    // Read on the main thread; each refresh replaces a whole string.
    std::string playStoreUrl() const;
    std::string appleStoreUrl() const;

private:
    void ResetToDefaults();
    void TakeLinks(const platform::Value& record);
    void TakeLink(const std::optional<std::string>& given, std::string_view key, std::string& link);

    DeviceContext* device_;
    LinkSettings defaults_;
    platform::DatabaseReference mDatabaseRef_;
    mutable std::mutex mutex_;
    std::string playStoreUrl_;
    std::string appleStoreUrl_;
};

}  // namespace valskarn::app
