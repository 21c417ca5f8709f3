#pragma once
// One client connection's conversation: decodes request frames, runs them on the backend, and
// encodes responses and the events of the connection's listeners. A transport owns one Session
// per connection, feeds it the text frames it receives in order, and closes it when the
// connection ends. The Session never blocks on the network: the sink never waits for a client.
//
// The per-connection limits (listeners, malformed frames) are the Session's, so every
// transport serves the same server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Mutex.hpp"
#include "protocol/Messages.hpp"
#include "server/Backend.hpp"
#include "server/push/PushSession.hpp"

namespace valskarn::server {

struct SessionLimits {
    // Listeners one connection may hold at once; one more is refused (resource-exhausted).
    std::size_t MaxListeners = 256;
    // Malformed frames in a row after which the connection is ended.
    int MaxBadFrames = 20;
    // The network address the connection comes from, budgeted as one; empty: the connection is
    // budgeted on its own only.
    std::string Address;
};

class Session {
public:
    // Called with each outgoing frame, in order; from whichever thread produced it, possibly
    // under a backend lock: it must never wait (queue the frame, or send it without blocking).
    using FrameSink = std::function<void(std::string frame)>;
    // Called (on the thread handling the frame) when the client is to be cut off, after the
    // frame's response was sent; the transport ends the connection with `reason`.
    using EndRequest = std::function<void(std::string reason)>;

    Session(std::shared_ptr<Backend> backend, FrameSink sink, SessionLimits limits = {},
            EndRequest onEnd = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Called once a frame is answered: the transport hands the connection its next frame then.
    using Handled = std::function<void()>;

    // One request frame; frames of one connection are handled one at a time, in order. A
    // document write returns before it is synced, and is answered (and `handled` called) from
    // the sync's completion, on another thread; `handled` may also run before this returns.
    void HandleFrame(std::string_view frame, Handled handled);
    // The same, returning once the frame is answered.
    void HandleFrame(std::string_view frame);
    // Ends the listeners and runs the on-disconnect removals. Idempotent; no frame is sent
    // after it returns.
    void Close();

    ConnectionId Connection() const { return connection_; }
    // The signed-in user; empty before sign-in.
    std::string UserId() const;

private:
    enum class Kind { Document, TreeValue, TreeChildAdded };
    struct Subscription {
        Kind What = Kind::Document;
        std::uint64_t BackendId = 0;
        // The request that made it, judged again when what it reads changes; its watch there.
        std::string Op;
        Object Args;
        ListenerReview::WatchId Watch = 0;
    };

    // Where answers go, kept by the answers still to come after the session is gone.
    struct Outbox {
        valskarn::Mutex Mutex;
        bool Closed GUARDED_BY(Mutex) = false;
        FrameSink Sink GUARDED_BY(Mutex);
        void Send(std::string frame);
    };

    protocol::Value Dispatch(const protocol::Request& request);
    // Starts a document write that is answered once synced; false when the request is none
    // (or the store makes every commit wait). Throws what the request earns before the commit.
    bool CommitWithoutWaiting(protocol::Request& request, Handled& handled,
                              std::chrono::steady_clock::time_point received);
    // The response for a request that failed with `error`, as the client is to see it;
    // `received` is when its frame arrived.
    static protocol::Response Refusal(Backend& backend, ConnectionId connection,
                                      const std::string& op, std::exception_ptr error,
                                      std::chrono::steady_clock::time_point received);
    // A write request, judged once more after catching up with the other nodes when the first
    // judgement refused it.
    protocol::Value Judged(const protocol::Request& request);
    // The request's result, past the checks every request passes.
    protocol::Value Perform(const protocol::Request& request);
    // The result of a document or tree request; none for an operation of neither.
    std::optional<protocol::Value> Documents(const protocol::Request& request);
    std::optional<protocol::Value> Tree(const protocol::Request& request);
    protocol::Value Hello(const protocol::Object& args);
    protocol::Value SignIn(const protocol::Object& args);
    protocol::Value Resume(const protocol::Object& args);
    protocol::Value SignInAsOperator(const protocol::Object& args);
    protocol::Value Unlisten(const protocol::Object& args);
    // Operators only: no client has a way to remove a room.
    protocol::Value DeleteRoom(const protocol::Object& args);
    // Operators only: the copy lands on the server's machine, where only they can reach it.
    protocol::Value BackUp(const protocol::Object& args);
    // Operators only; the ban is kept in the tree, where only the server writes it.
    protocol::Value Ban(const protocol::Object& args);
    // Throws for a user the operators banned.
    void RefuseBanned(const std::string& userId) const;
    // Registers listener `sub` once the count allows; `subscribe` makes the backend listener.
    // `request` made it: a listener whose read depends on what may change is judged again then.
    void Listen(Kind kind, std::uint64_t sub, const std::function<std::uint64_t()>& subscribe,
                const protocol::Request* request = nullptr);
    // Refuses one more listener of any kind past the connection's limit.
    void RequireListenerRoom() const REQUIRES(mutex_);
    // Judges listener `sub` again; ends it, with a last event saying why, when it is refused.
    void Rejudge(std::uint64_t sub);
    // Judges again every listener that was judged on what may change.
    void RejudgeAll();
    Recipient CurrentRecipient() const;
    Writer CurrentWriter() const;
    void Send(std::string frame);
    void SendEvent(std::string_view name, std::uint64_t sub, protocol::Object body);
    void SendSnapshot(std::uint64_t sub, const DocumentState& state);
    void CountFrame(bool wellFormed);
    // Takes what `op` costs from the connection's budgets; throws when they are spent.
    void SpendPeerBudget(const std::string& op, const Object& args);
    void StopSubscription(const Subscription& subscription);

    std::shared_ptr<Backend> backend_;
    std::shared_ptr<Outbox> outbox_;
    SessionLimits limits_;
    EndRequest onEnd_;
    ConnectionId connection_;
    int badFrames_ = 0;         // frames in a row that were no request; frame handling only
    mutable Mutex mutex_;       // never held while calling into the backend
    bool greeted_ GUARDED_BY(mutex_) = false;
    bool closed_ GUARDED_BY(mutex_) = false;
    std::string userId_ GUARDED_BY(mutex_);
    bool operator_ GUARDED_BY(mutex_) = false;
    std::map<std::uint64_t, Subscription> subscriptions_ GUARDED_BY(mutex_);
    push::PushSession push_;
};

}  // namespace valskarn::server
