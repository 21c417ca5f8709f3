#pragma once
// Reads the operators' announcement from the realtime tree. One instance per device, living for
// the whole run.

#include <memory>
#include <optional>

#include "app/Announcement.hpp"
#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "platform/AnonymousAuth.hpp"
#include "platform/RealtimeDb.hpp"
#include "protocol/Tree.hpp"

namespace valskarn::app {

class AnnouncementOperations : public std::enable_shared_from_this<AnnouncementOperations> {
public:
    static constexpr std::string_view Location = protocol::tree::key::Announcements;

    static std::shared_ptr<AnnouncementOperations> Instance(DeviceContext& device);
    static std::shared_ptr<AnnouncementOperations> Instance() {
        return Instance(DeviceContext::Current());
    }

    // Use Instance; public only for make_shared.
    explicit AnnouncementOperations(DeviceContext& device);

    // Signs in when no one is, then reads the record once. No record gives none; a failed
    // sign-in or read, or a record that is not a map, is logged as an error and gives none.
    Task<std::optional<Announcement>> GetAnnouncements();

private:
    DeviceContext* device_;
    platform::DatabaseReference mDatabaseRef;
    std::shared_ptr<platform::AnonymousAuth> auth;
};

}  // namespace valskarn::app
