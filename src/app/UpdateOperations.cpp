/*
 * Answers whether an update is offered for a platform. IsUpdateAvailable signs in, reads the
 * platform's record through a transaction that changes nothing, and has ParseUpdateRecord check it
 * before comparing versions. When no update is offered, it also refreshes the store links before
 * it answers.
 */
#include "app/UpdateOperations.hpp"

#include <boost/json.hpp>

#include "app/StoreUrl.hpp"
#include "core/ErrorText.hpp"
#include "model/Room.hpp"
#include "platform/CloudApp.hpp"
#include "rooms/RoomOperation.hpp"

namespace valskarn::app {

namespace {

struct UpdateRecordValues {
    std::int64_t current = 0;
    bool available = false;
};

// Both keys are needed with their types; anything else is a broken record.
UpdateRecordValues ParseUpdateRecord(const boost::json::value& record) {
    const auto* object = record.if_object();
    if (object == nullptr) {
        throw std::runtime_error("The update record is not a map");
    }
    const auto* current = object->if_contains("current");
    const auto* available = object->if_contains("available");
    // The JSON parser keeps 5 as an int64 but 5.0 as a double, so 5.0 is refused, as is a number
    // too large for int64.
    if (current == nullptr || !current->is_int64()) {
        throw std::runtime_error("The update record's \"current\" is not a whole number");
    }
    if (available == nullptr || !available->is_bool()) {
        throw std::runtime_error("The update record's \"available\" is not true or false");
    }
    return {current->as_int64(), available->as_bool()};
}

}  // namespace

std::shared_ptr<UpdateOperations> UpdateOperations::Instance(DeviceContext& device) {
    return device.GetOrCreate<UpdateOperations>(
        [&device] { return std::make_shared<UpdateOperations>(device); });
}

UpdateOperations::UpdateOperations(DeviceContext& device)
    : device_(&device),
      mDatabaseRef_(platform::CloudApp::DefaultInstance(device)->Realtime()->RootReference()) {}

Task<bool> UpdateOperations::IsUpdateAvailable(std::string platformName) {
    // Holds the object until the coroutine ends, as it uses device_ and mDatabaseRef_ after its
    // waits.
    auto self = shared_from_this();
    // Placed before the try block so that this error goes to the caller instead of becoming a
    // false.
    co_await rooms::RoomOperation::Instance(*device_)->signInAnonymously();
    std::exception_ptr failure;
    try {
        platform::DataSnapshot snapshot = co_await mDatabaseRef_.Child(UpdateRecord)
                                              .Child(platformName)
                                              .RunTransaction([](platform::MutableData&) {
                                                  return platform::TransactionResult::Success();
                                              });
        if (snapshot.Exists()) {
            auto record = ParseUpdateRecord(boost::json::parse(snapshot.GetRawJsonValue()));
            // If VERSION were 7, a record with 8 and true would offer the update; 7 with true, or
            // 8 with false, would not. An offered update returns here, without refreshing the
            // links.
            if (record.current > model::Constants::VERSION && record.available) {
                co_return true;
            }
        }
        // Reached when the platform has no record or its record offers nothing. Being inside the
        // try block, a sign-in that fails during this refresh is logged below and the answer is
        // still false.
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
