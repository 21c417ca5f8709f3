#pragma once
// The server's figures for operators, served as Prometheus text at GET /metrics to the
// addresses the setting "metrics-allow" names (loopback by default). Counters only grow while
// the process runs; gauges are read when the figures are served.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "core/Mutex.hpp"
#include "protocol/Names.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

namespace valskarn::server::net {

// Counts of observations at or below each bound, in seconds.
class Histogram {
public:
    static constexpr std::array<double, 12> Bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                      0.01,   0.025,   0.05,   0.1,   0.25,   1.0};
    void Observe(std::chrono::nanoseconds duration);
    void Render(std::string& out, std::string_view name, std::string_view help) const;
    // The samples alone, each with `labels` (`key="value"`, none when empty) before `le`.
    void RenderSamples(std::string& out, std::string_view name, std::string_view labels) const;
    std::uint64_t Count() const;

private:
    std::array<std::atomic<std::uint64_t>, Bounds.size() + 1> counts_{};  // the last: +Inf
    std::atomic<std::uint64_t> sumNanos_{0};
};

// What the figures read at serving time.
struct Gauges {
    std::size_t Connections = 0;
    std::size_t PushPending = 0;
    std::size_t PushInstallations = 0;
};

// The voice relay's own counts, read when the figures are served.
struct VoiceFigures {
    std::uint64_t Sessions = 0;
    std::uint64_t Channels = 0;
    std::uint64_t FramesReceived = 0;  // audio taken from a member; drops are apart
    std::uint64_t DatagramsForwarded = 0;
    // Datagrams dropped, by cause; causes are the relay's own fixed words.
    std::vector<std::pair<std::string_view, std::uint64_t>> Dropped;
    std::uint64_t EventsSkipped = 0;
};

// Label values are only ever taken from these lists, so that no client can grow the figures:
// a name outside them is counted as "other".
//   Operations requests are timed by.
inline constexpr std::array<std::string_view, 26> MeteredOperations = {
    protocol::op::Hello,
    protocol::op::Ping,
    protocol::op::SignIn,
    protocol::op::Resume,
    protocol::op::OperatorSignIn,
    protocol::op::DocGet,
    protocol::op::DocSet,
    protocol::op::DocUpdate,
    protocol::op::DocCommit,
    protocol::op::DocQuery,
    protocol::op::DocListen,
    protocol::op::TreeGet,
    protocol::op::TreeSet,
    protocol::op::TreeUpdate,
    protocol::op::TreeRemove,
    protocol::op::TreeCompareAndSet,
    protocol::op::TreeOnDisconnectRemove,
    protocol::op::TreeListenValue,
    protocol::op::TreeListenChildAdded,
    protocol::op::Unlisten,
    protocol::op::CallFunction,
    protocol::op::PushRegister,
    protocol::op::PushSetEnabled,
    protocol::op::PushListen,
    protocol::op::PushAck,
    protocol::op::PushSend};
//   What a rules refusal was of: the kind of request refused.
inline constexpr std::array<std::string_view, 7> RefusalReasons = {
    "document-write", "tree-write", "document-read", "tree-read", "function", "push", "other"};
//   The write budgets that refuse a request over its rate.
inline constexpr std::array<std::string_view, 6> BudgetKinds = {
    "user-writes", "connection-writes", "sign-ups", "room-ids", "operator-guesses", "other"};

class ServerMetrics {
public:
    using Clock = std::chrono::steady_clock;
    // Told of each write-budget refusal, to log it; runs on the refused request's thread.
    using BudgetLog = std::function<void(std::string_view kind, const std::string& userId)>;

    // One answered request, by its operation, `took` from its frame arriving to its answer:
    // counts sign-ins and committed writes.
    void RequestAnswered(std::string_view op, const boost::json::value& result,
                         std::chrono::nanoseconds took);
    // One refused request; `byRules` for a permission refusal.
    void RequestRefused(std::string_view op, bool byRules, std::chrono::nanoseconds took);

    void ConnectionOpened() { ++connectionsOpened_; }
    void SlowReaderCut() { ++slowReadersCut_; }
    void SignedIn() { ++signIns_; }
    void OperatorSignIn(bool accepted) { ++(accepted ? operatorSignIns_ : operatorRefused_); }
    void Committed() { ++commits_; }
    // A write refused by the budget `kind` (one of BudgetKinds) for `userId`.
    void BudgetRefused(std::string_view kind, const std::string& userId);
    void SetBudgetLog(BudgetLog log);
    enum class RoomRemoval : std::size_t { Finished, Abandoned, Operator };
    void RoomRemoved(RoomRemoval why) { ++roomsRemoved_[static_cast<std::size_t>(why)]; }
    // A bot sat in for a player gone past the grace period, or for one move a turn timer ran
    // out on; and one left its seat again. Their moves are the bots' users', no person's.
    void SitInStarted(bool byTurnTimer) { ++sitIns_[byTurnTimer ? 1 : 0]; }
    void SitInEnded() { ++sitInsEnded_; }

    void StorageSynced(std::chrono::nanoseconds took) { storageSync_.Observe(took); }
    // A committed version's frame queued for one listener; `durableAt` is when the version
    // became durable, unset for a state that no commit made (a listener's first state).
    void Delivered(std::optional<Clock::time_point> durableAt);
    // A push notification handed to an open channel.
    void PushDelivered() { ++pushDelivered_; }

    // The relay's counts come from `source` until it is cleared (an empty function).
    void SetVoiceSource(std::function<VoiceFigures()> source);

    std::string Render(const Gauges& gauges) const;

private:
    std::atomic<std::uint64_t> connectionsOpened_{0};
    std::atomic<std::uint64_t> slowReadersCut_{0};
    std::atomic<std::uint64_t> signIns_{0};
    std::atomic<std::uint64_t> operatorSignIns_{0};
    std::atomic<std::uint64_t> operatorRefused_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> pushSent_{0};
    std::atomic<std::uint64_t> pushQueued_{0};
    std::atomic<std::uint64_t> pushDelivered_{0};
    std::array<std::atomic<std::uint64_t>, RefusalReasons.size()> refusedByReason_{};
    std::array<std::atomic<std::uint64_t>, BudgetKinds.size()> budgetRefusals_{};
    // The last of each: "other".
    std::array<Histogram, MeteredOperations.size() + 1> requests_;
    std::array<Histogram, MeteredOperations.size() + 1> commitsTook_;
    std::array<std::atomic<std::uint64_t>, 3> roomsRemoved_{};
    std::array<std::atomic<std::uint64_t>, 2> sitIns_{};
    std::atomic<std::uint64_t> sitInsEnded_{0};
    Histogram fanOut_;
    Histogram storageSync_;
    mutable Mutex hooksMutex_;
    BudgetLog budgetLog_ GUARDED_BY(hooksMutex_);
    std::function<VoiceFigures()> voice_ GUARDED_BY(hooksMutex_);
};

// Addresses and networks ("127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"), comma-separated.
class AddressFilter {
public:
    // Throws std::invalid_argument naming the entry at fault.
    static AddressFilter Parse(std::string_view list);
    static AddressFilter Loopback() { return Parse("127.0.0.0/8,::1"); }
    bool Allows(const boost::asio::ip::address& address) const;

private:
    struct Network {
        boost::asio::ip::address Base;
        unsigned PrefixLength = 0;
    };
    std::vector<Network> networks_;
};

}  // namespace valskarn::server::net
