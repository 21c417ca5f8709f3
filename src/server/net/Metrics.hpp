#pragma once
// The server's figures for operators, served as Prometheus text at GET /metrics to the
// addresses the setting "metrics-allow" names (loopback by default). Counters only grow while
// the process runs; gauges are read when the figures are served.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include "core/Mutex.hpp"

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

class ServerMetrics {
public:
    // More distinct refusal reasons than this are counted as "other".
    static constexpr std::size_t MaxReasons = 64;

    // One answered request, by its operation: counts sign-ins and committed writes.
    void RequestAnswered(std::string_view op, const boost::json::value& result);
    // One refused request; `byRules` for a permission refusal, whose message gives the reason.
    void RequestRefused(std::string_view op, bool byRules, std::string_view message);

    void ConnectionOpened() { ++connectionsOpened_; }
    void SlowReaderCut() { ++slowReadersCut_; }
    void SignedIn() { ++signIns_; }
    void OperatorSignIn(bool accepted) { ++(accepted ? operatorSignIns_ : operatorRefused_); }
    void Committed() { ++commits_; }
    void RefusedWrite(std::string_view reason);
    enum class RoomRemoval : std::size_t { Finished, Abandoned, Operator };
    void RoomRemoved(RoomRemoval why) { ++roomsRemoved_[static_cast<std::size_t>(why)]; }

    // A batch made durable on this thread; the listeners told of it next count from here.
    void StorageSynced(std::chrono::nanoseconds took);
    // A listener given a committed change on this thread.
    void ListenerNotified();
    // Ends the commit on this thread: deliveries after it are not of a commit.
    void EndCommit();

    std::string Render(const Gauges& gauges) const;

private:
    std::atomic<std::uint64_t> connectionsOpened_{0};
    std::atomic<std::uint64_t> slowReadersCut_{0};
    std::atomic<std::uint64_t> signIns_{0};
    std::atomic<std::uint64_t> operatorSignIns_{0};
    std::atomic<std::uint64_t> operatorRefused_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::array<std::atomic<std::uint64_t>, 3> roomsRemoved_{};
    Histogram fanOut_;
    Histogram storageSync_;
    mutable Mutex reasonsMutex_;
    std::map<std::string, std::uint64_t> refusedByReason_ GUARDED_BY(reasonsMutex_);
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
