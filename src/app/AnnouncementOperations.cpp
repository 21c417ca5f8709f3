/*
 * Fetches the announcement record and hands its raw JSON to ParseAnnouncement. The constructor
 * takes the database root and the sign-in service from the device's cloud app, and
 * GetAnnouncements uses both on each call, signing in before it reads.
 */
#include "app/AnnouncementOperations.hpp"

#include <boost/json/parse.hpp>

#include "platform/CloudApp.hpp"

namespace valskarn::app {

std::shared_ptr<AnnouncementOperations> AnnouncementOperations::Instance(DeviceContext& device) {
    return device.GetOrCreate<AnnouncementOperations>(
        [&device] { return std::make_shared<AnnouncementOperations>(device); });
}

AnnouncementOperations::AnnouncementOperations(DeviceContext& device) : device_(&device) {
    const auto app = platform::CloudApp::DefaultInstance(device);
    mDatabaseRef = app->Realtime()->RootReference();
    auth = app->Auth();
}

Task<std::optional<Announcement>> AnnouncementOperations::GetAnnouncements() {
    // Keeps this object alive while the coroutine is suspended. It needs a shared_ptr owner, which
    // is why Instance builds with make_shared; otherwise shared_from_this throws.
    auto self = shared_from_this();
    std::string failure;
    try {
        if (!auth->CurrentUser()) {
            co_await auth->SignInAnonymouslyAsync();
        }
        const auto location = mDatabaseRef.Child(Location);
        location.KeepSynced(true);
        const auto snapshot = co_await location.GetValueAsync();
        if (!snapshot.Exists()) {
            co_return std::nullopt;
        }
        co_return ParseAnnouncement(boost::json::parse(snapshot.GetRawJsonValue()));
    } catch (const std::exception& error) {
        // The message is copied because the exception is gone once the handler ends.
        failure = error.what();
    }
    device_->Log().LogErrorFormat("Reading the announcement failed: {0}", failure);
    co_return std::nullopt;
}

}  // namespace valskarn::app
