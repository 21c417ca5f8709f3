/*
 * Keeps the two store links that the app hands out, starting from the device's link settings and
 * refreshed from the realtime database by UpdateUrls. A refresh signs in, reads the record,
 * decodes it and passes each link through a check before it replaces the one in force. The mutex
 * guards both current links, while the defaults stay as constructed so that a failed refresh can
 * return to them.
 */
#include "app/StoreUrl.hpp"

#include <boost/json.hpp>

#include "core/ErrorText.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/Records.hpp"
#include "protocol/Tree.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::app {

namespace {

// Reads a location through a transaction that changes nothing: its outcome is the value.
Task<platform::DataSnapshot> ReadThroughTransaction(const platform::DatabaseReference& location) {
    return location.RunTransaction(
        [](platform::MutableData&) { return platform::TransactionResult::Success(); });
}

}  // namespace

std::shared_ptr<StoreUrl> StoreUrl::Instance(DeviceContext& device) {
    return device.GetOrCreate<StoreUrl>(
        [&device] { return std::make_shared<StoreUrl>(device, LinkSettings::Of(device)); });
}

// The links are copied from the `defaults_` member, not from the parameter, which has already been
// moved from. They can therefore be read before any refresh.
StoreUrl::StoreUrl(DeviceContext& device, LinkSettings defaults)
    : device_(&device),
      defaults_(std::move(defaults)),
      mDatabaseRef_(platform::CloudApp::DefaultInstance(device)->Realtime()->RootReference()),
      playStoreUrl_(defaults_.playStoreUrl),
      appleStoreUrl_(defaults_.appleStoreUrl) {}

std::string StoreUrl::playStoreUrl() const {
    std::lock_guard lock(mutex_);
    return playStoreUrl_;
}

std::string StoreUrl::appleStoreUrl() const {
    std::lock_guard lock(mutex_);
    return appleStoreUrl_;
}

void StoreUrl::ResetToDefaults() {
    std::lock_guard lock(mutex_);
    playStoreUrl_ = defaults_.playStoreUrl;
    appleStoreUrl_ = defaults_.appleStoreUrl;
}

// `link` refers to one of the guarded members, so the mutex is taken just for the assignment and
// must not already be held by the caller. An unusable address is logged and the current link
// stays.
void StoreUrl::TakeLink(const std::optional<std::string>& given, std::string_view key,
                        std::string& link) {
    if (!given) {
        return;  // an absent link keeps the one in force: a share text never loses its address
    }
    if (!IsOpenableLink(*given)) {
        device_->Log().Log("Ignoring the store link \"" + std::string(key) +
                           "\": not a web or store address");
        return;
    }
    std::lock_guard lock(mutex_);
    link = *given;
}

void StoreUrl::TakeLinks(const platform::Value& record) {
    // Decoding comes first, so a record that makes it throw changes neither link. After that the
    // links are independent: a record with only a Play Store link replaces that one and leaves the
    // Apple one alone.
    const auto links = protocol::StoreUrls::Decode(record);
    TakeLink(links.PlayStore, protocol::StoreUrls::PlayStoreKey, playStoreUrl_);
    TakeLink(links.AppleStore, protocol::StoreUrls::AppleStoreKey, appleStoreUrl_);
}

Task<void> StoreUrl::UpdateUrls() {
    auto self = shared_from_this();
    // Outside the try block: a failed sign-in faults the returned task and leaves the links as
    // they are, unlike a failure further down, which is logged and not passed on.
    co_await rooms::RoomOperation::Instance(*device_)->signInAnonymously();
    std::exception_ptr failure;
    try {
        const auto links = mDatabaseRef_.Child(protocol::tree::StoreUrls());
        platform::DataSnapshot snapshot = co_await ReadThroughTransaction(links);
        // A record that does not exist is no failure; the links in force stay, even those from an
        // earlier refresh.
        if (snapshot.Exists()) {
            TakeLinks(boost::json::parse(snapshot.GetRawJsonValue()));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        device_->Log().Log("Could not refresh the store links: " + ErrorText(failure));
        // Drops links taken by earlier refreshes too, so after a failed read or parse both are the
        // defaults again.
        ResetToDefaults();
    }
}

}  // namespace valskarn::app
