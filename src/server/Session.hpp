#pragma once
// One client connection's conversation: decodes request frames, runs them on the backend, and
// encodes responses and the events of the connection's listeners. A transport owns one Session
// per connection, feeds it the text frames it receives in order, and closes it when the
// connection ends. The Session never blocks on the network: the sink only queues a frame.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/Backend.hpp"
#include "server/push/PushSession.hpp"

namespace valskarn::server {

class Session {
public:
    // Called with each outgoing frame, in order; from whichever thread produced it, possibly
    // under a backend lock: it must only queue the frame.
    using FrameSink = std::function<void(std::string frame)>;

    Session(std::shared_ptr<Backend> backend, FrameSink sink);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One request frame; frames of one connection are handled one at a time, in order.
    void HandleFrame(std::string_view frame);
    // Ends the listeners and runs the on-disconnect removals. Idempotent; no frame is sent
    // after it returns.
    void Close();

    ConnectionId Connection() const { return connection_; }

private:
    enum class Kind { Document, TreeValue, TreeChildAdded };
    struct Subscription {
        Kind What;
        std::uint64_t BackendId;
    };

    Value Dispatch(const std::string& op, const Object& args);
    Value Hello(const Object& args);
    Value Listen(Kind kind, const Object& args);
    Value Unlisten(const Object& args);
    Value SignIn(const Object& args);
    Value Resume(const Object& args);
    Value SignInAsOperator(const Object& args);
    Recipient CurrentRecipient() const;
    Writer CurrentWriter() const;
    std::string UserId() const;
    void Send(const Object& frame);
    void StopSubscription(const Subscription& subscription);

    std::shared_ptr<Backend> backend_;
    FrameSink sink_;
    ConnectionId connection_;
    mutable std::mutex mutex_;  // never held while calling into the backend
    bool greeted_ = false;
    bool closed_ = false;
    std::string userId_;
    bool operator_ = false;
    std::map<std::uint64_t, Subscription> subscriptions_;
    push::PushSession push_;
};

}  // namespace valskarn::server
