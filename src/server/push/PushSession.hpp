#pragma once
// The push requests of one connection, and the channels it holds:
//   push.register {applicationId} -> {enabled}
//   push.setEnabled {enabled} -> {enabled}
//   push.listen {sub} -> {}; events "push.notification" {sub, notification}
//   push.ack {ids} -> {}
//   push.send {title, body, to?} -> {id, recipients, deliveredNow}   (operators only)

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/Mutex.hpp"
#include "server/push/PushHub.hpp"

namespace valskarn::server::push {

struct PushCaller {
    std::string UserId;  // empty before sign-in
    bool IsOperator = false;
};

class PushSession {
public:
    using EventSink = std::function<void(boost::json::object event)>;

    PushSession(PushHub& hub, EventSink sink) : hub_(hub), sink_(std::move(sink)) {}
    ~PushSession() { Close(); }
    PushSession(const PushSession&) = delete;
    PushSession& operator=(const PushSession&) = delete;

    static bool IsPushOperation(std::string_view op) { return op.starts_with("push."); }
    // Throws a ServiceError for a refused or malformed request.
    boost::json::value Handle(const std::string& op, const boost::json::object& args,
                              const PushCaller& caller);
    // Ends the channel of listener `sub`, if it is one of ours.
    void Unlisten(std::uint64_t sub);
    void Close();
    // The push listeners held, which count against the connection's listener limit.
    std::size_t ListenerCount() const;
    bool Holds(std::uint64_t sub) const;

private:
    PushHub& hub_;
    EventSink sink_;
    mutable Mutex mutex_;
    std::map<std::uint64_t, ChannelId> channels_ GUARDED_BY(mutex_);  // by listener number
};

boost::json::object EncodeNotification(const Notification& notification);

}  // namespace valskarn::server::push
