/*
 * Answers whether an update is offered by comparing the platform's notice record with the app's
 * own VERSION. A check signs in, reads the notice and decodes its JSON. Without an offer it goes
 * on to refresh the store links through StoreUrl, so that call's failures end in the same catch as
 * those of the read.
 */
#include "app/UpdateOperations.hpp"

#include <boost/json.hpp>

#include "app/StoreUrl.hpp"
#include "core/ErrorText.hpp"
#include "model/Room.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/Records.hpp"
#include "protocol/Tree.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::app {

std::shared_ptr<UpdateOperations> UpdateOperations::Instance(DeviceContext& device) {
    return device.GetOrCreate<UpdateOperations>(
        [&device] { return std::make_shared<UpdateOperations>(device); });
}

UpdateOperations::UpdateOperations(DeviceContext& device)
    : device_(&device),
      mDatabaseRef_(platform::CloudApp::DefaultInstance(device)->Realtime()->RootReference()) {}

Task<bool> UpdateOperations::IsUpdateAvailable(std::string platformName) {
    // Holds a reference for the coroutine's whole run, so the object outlives its suspensions.
    auto self = shared_from_this();
    co_await rooms::RoomOperation::Instance(*device_)->signInAnonymously();
    std::exception_ptr failure;
    try {
        const auto notice = mDatabaseRef_.Child(protocol::tree::Update(platformName));
        // The handler changes nothing; the transaction serves only to fetch the record's snapshot.
        platform::DataSnapshot snapshot = co_await notice.RunTransaction(
            [](platform::MutableData&) { return platform::TransactionResult::Success(); });
        if (snapshot.Exists()) {
            const auto record =
                protocol::UpdateNotice::Decode(boost::json::parse(snapshot.GetRawJsonValue()));
            // Strictly greater: a notice for the running version is no update, whatever Available
            // says.
            if (record.Current > model::Constants::VERSION && record.Available) {
                co_return true;
            }
        }
        co_await StoreUrl::Instance(*device_)->UpdateUrls();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        device_->Log().Log("Could not check for an update: " + ErrorText(failure));
    }
    co_return false;
}

}  // namespace valskarn::app
