#include "server/push/PushSession.hpp"

#include "protocol/Names.hpp"
#include "protocol/ServiceError.hpp"

namespace valskarn::server::push {

using protocol::BadRequest;
using protocol::ErrorCode;
using protocol::ServiceError;

namespace json = boost::json;

namespace {

const json::value& Required(const json::object& args, std::string_view name) {
    const auto* found = args.if_contains(name);
    if (found == nullptr) {
        throw BadRequest("The argument \"" + std::string(name) + "\" is missing");
    }
    return *found;
}

std::string RequiredString(const json::object& args, std::string_view name) {
    const auto& value = Required(args, name);
    if (!value.is_string()) {
        throw BadRequest("The argument \"" + std::string(name) + "\" must be a string");
    }
    return std::string(value.get_string());
}

std::string OptionalString(const json::object& args, std::string_view name) {
    return args.contains(name) ? RequiredString(args, name) : std::string();
}

void RequireSignedIn(const PushCaller& caller) {
    if (caller.UserId.empty()) {
        throw ServiceError(ErrorCode::Unauthenticated, "Sign in first");
    }
}

}  // namespace

json::object EncodeNotification(const Notification& notification) {
    return {{"id", notification.Id},
            {"title", notification.Title},
            {"body", notification.Body},
            {"sentAt", notification.SentAtSeconds}};
}

json::value PushSession::Handle(const std::string& op, const json::object& args,
                                const PushCaller& caller) {
    if (op == protocol::op::PushRegister) {
        RequireSignedIn(caller);
        return json::object{
            {"enabled", hub_.Register(caller.UserId, RequiredString(args, "applicationId"))}};
    }
    if (op == protocol::op::PushSetEnabled) {
        RequireSignedIn(caller);
        const auto& enabled = Required(args, "enabled");
        if (!enabled.is_bool()) {
            throw BadRequest("The argument \"enabled\" must be true or false");
        }
        hub_.SetEnabled(caller.UserId, enabled.get_bool());
        return json::object{{"enabled", enabled.get_bool()}};
    }
    if (op == protocol::op::PushListen) {
        RequireSignedIn(caller);
        const auto& given = Required(args, "sub");
        if (!given.is_int64() || given.get_int64() < 0) {
            throw BadRequest("The argument \"sub\" must be a listener number");
        }
        const auto sub = static_cast<std::uint64_t>(given.get_int64());
        MutexLock lock(mutex_);
        if (channels_.contains(sub)) {
            throw BadRequest("Listener " + std::to_string(sub) + " is already registered");
        }
        channels_[sub] = hub_.OpenChannel(caller.UserId, [this, sub](const Notification& n) {
            sink_(json::object{{"event", protocol::event::PushNotification},
                               {"sub", sub},
                               {"notification", EncodeNotification(n)}});
        });
        return json::object();
    }
    if (op == protocol::op::PushAck) {
        RequireSignedIn(caller);
        const auto& given = Required(args, "ids");
        if (!given.is_array()) {
            throw BadRequest("The argument \"ids\" must be a list");
        }
        std::vector<std::string> ids;
        for (const auto& id : given.get_array()) {
            if (!id.is_string()) {
                throw BadRequest("A notification id must be a string");
            }
            ids.emplace_back(id.get_string());
        }
        hub_.Acknowledge(caller.UserId, ids);
        return json::object();
    }
    if (op == protocol::op::PushSend) {
        if (!caller.IsOperator) {
            throw ServiceError(ErrorCode::PermissionDenied,
                               "permission denied: only operators send notifications");
        }
        std::optional<std::string> to;
        if (args.contains("to")) {
            to = RequiredString(args, "to");
        }
        const auto result =
            hub_.Send(OptionalString(args, "title"), OptionalString(args, "body"), to);
        return json::object{{"id", result.Id},
                            {"recipients", result.Recipients},
                            {"deliveredNow", result.DeliveredNow}};
    }
    throw BadRequest("Unknown operation \"" + op + "\"");
}

void PushSession::Unlisten(std::uint64_t sub) {
    MutexLock lock(mutex_);
    if (auto found = channels_.find(sub); found != channels_.end()) {
        hub_.CloseChannel(found->second);
        channels_.erase(found);
    }
}

void PushSession::Close() {
    MutexLock lock(mutex_);
    for (const auto& [sub, channel] : channels_) {
        hub_.CloseChannel(channel);
    }
    channels_.clear();
}

}  // namespace valskarn::server::push
