#include "server/net/Metrics.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>

#include "protocol/Messages.hpp"

namespace valskarn::server::net {

namespace {

bool ReportsCommitted(const boost::json::value& result) {
    const auto* answer = result.if_object();
    if (answer == nullptr) {
        return false;
    }
    try {
        return protocol::Committed::Decode(*answer).IsCommitted;
    } catch (const protocol::ServiceError&) {
        return false;
    }
}

// When the batch being told to listeners on this thread was made durable.
thread_local std::optional<std::chrono::steady_clock::time_point> durableAt;

void Line(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::uint64_t value,
            std::string_view labels = {}) {
    out.append(name);
    if (!labels.empty()) {
        out.append("{").append(labels).append("}");
    }
    out.append(" ").append(std::to_string(value)).append("\n");
}

std::string LabelValue(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string Seconds(double value) {
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : "0";
}

// The reason of "permission denied: <reason>", bounded.
std::string ReasonOf(std::string_view message) {
    constexpr std::string_view prefix = "permission denied: ";
    if (message.starts_with(prefix)) {
        message.remove_prefix(prefix.size());
    }
    return std::string(message.substr(0, 96));
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

template <class Bytes>
bool SamePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
        bits -= take;
    }
    return true;
}

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    std::size_t bucket = 0;
    while (bucket < Bounds.size() && seconds > Bounds[bucket]) {
        ++bucket;
    }
    ++counts_[bucket];
    sumNanos_ += static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
}

void Histogram::Render(std::string& out, std::string_view name, std::string_view help) const {
    Line(out, name, help, "histogram");
    std::uint64_t cumulative = 0;
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        cumulative += counts_[i].load();
        const auto bound = i < Bounds.size() ? Seconds(Bounds[i]) : std::string("+Inf");
        Sample(out, bucket, cumulative, "le=\"" + bound + "\"");
    }
    out.append(name).append("_sum ").append(Seconds(static_cast<double>(sumNanos_.load()) / 1e9));
    out.append("\n");
    Sample(out, std::string(name) + "_count", cumulative);
}

void ServerMetrics::RequestAnswered(std::string_view op, const boost::json::value& result) {
    namespace op_ = protocol::op;
    if (op == op_::SignIn) {
        SignedIn();
    } else if (op == op_::OperatorSignIn) {
        OperatorSignIn(true);
    } else if (op == op_::DocCommit || op == op_::TreeCompareAndSet) {
        // Both answer with whether they committed; a race lost is no write.
        if (ReportsCommitted(result)) {
            Committed();
        }
    } else if (op == op_::DocSet || op == op_::DocUpdate || op == op_::TreeSet ||
               op == op_::TreeUpdate || op == op_::TreeRemove) {
        Committed();
    }
    EndCommit();
}

void ServerMetrics::RequestRefused(std::string_view op, bool byRules, std::string_view message) {
    if (op == protocol::op::OperatorSignIn && !byRules) {
        OperatorSignIn(false);
    }
    if (byRules) {
        RefusedWrite(message);
    }
    EndCommit();
}

void ServerMetrics::RefusedWrite(std::string_view reason) {
    auto key = ReasonOf(reason);
    MutexLock lock(reasonsMutex_);
    if (!refusedByReason_.contains(key) && refusedByReason_.size() >= MaxReasons) {
        key = "other";
    }
    ++refusedByReason_[key];
}

void ServerMetrics::StorageSynced(std::chrono::nanoseconds took) {
    storageSync_.Observe(took);
    durableAt = std::chrono::steady_clock::now();
}

void ServerMetrics::ListenerNotified() {
    if (durableAt) {
        fanOut_.Observe(std::chrono::steady_clock::now() - *durableAt);
    }
}

void ServerMetrics::EndCommit() {
    durableAt.reset();
}

std::string ServerMetrics::Render(const Gauges& gauges) const {
    std::string out;
    Line(out, "valskarn_connections", "WebSocket connections open now", "gauge");
    Sample(out, "valskarn_connections", gauges.Connections);
    Line(out, "valskarn_connections_opened_total", "WebSocket connections accepted", "counter");
    Sample(out, "valskarn_connections_opened_total", connectionsOpened_.load());
    Line(out, "valskarn_sign_ins_total", "Installation sign-ins", "counter");
    Sample(out, "valskarn_sign_ins_total", signIns_.load());
    Line(out, "valskarn_operator_sign_ins_total", "Operator sign-ins by outcome", "counter");
    Sample(out, "valskarn_operator_sign_ins_total", operatorSignIns_.load(),
           "outcome=\"accepted\"");
    Sample(out, "valskarn_operator_sign_ins_total", operatorRefused_.load(), "outcome=\"refused\"");
    Line(out, "valskarn_commits_total", "Client writes committed (documents and tree)", "counter");
    Sample(out, "valskarn_commits_total", commits_.load());
    Line(out, "valskarn_refused_writes_total", "Requests refused by the rules, by reason",
         "counter");
    {
        MutexLock lock(reasonsMutex_);
        for (const auto& [reason, count] : refusedByReason_) {
            Sample(out, "valskarn_refused_writes_total", count,
                   "reason=\"" + LabelValue(reason) + "\"");
        }
    }
    Line(out, "valskarn_slow_readers_cut_total",
         "Connections closed because the client read too slowly", "counter");
    Sample(out, "valskarn_slow_readers_cut_total", slowReadersCut_.load());
    Line(out, "valskarn_rooms_removed_total", "Rooms removed with their chat and presence, by why",
         "counter");
    for (std::size_t i = 0; i < roomsRemoved_.size(); ++i) {
        static constexpr std::array<std::string_view, 3> kWhy{"finished", "abandoned", "operator"};
        Sample(out, "valskarn_rooms_removed_total", roomsRemoved_[i].load(),
               "why=\"" + std::string(kWhy[i]) + "\"");
    }
    fanOut_.Render(out, "valskarn_fanout_latency_seconds",
                   "From a change being durable to its frame queued for one listener");
    storageSync_.Render(out, "valskarn_storage_sync_seconds",
                        "Time to make one batch of writes durable");
    Line(out, "valskarn_push_pending", "Push notifications waiting for their installation",
         "gauge");
    Sample(out, "valskarn_push_pending", gauges.PushPending);
    Line(out, "valskarn_push_installations", "Installations registered for push", "gauge");
    Sample(out, "valskarn_push_installations", gauges.PushInstallations);
    return out;
}

AddressFilter AddressFilter::Parse(std::string_view list) {
    AddressFilter filter;
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && entry.back() == ' ') {
            entry.remove_suffix(1);
        }
        if (entry.empty()) {
            continue;
        }
        const auto slash = entry.find('/');
        boost::system::error_code error;
        const auto base =
            Unmapped(boost::asio::ip::make_address(std::string(entry.substr(0, slash)), error));
        if (error) {
            throw std::invalid_argument("\"" + std::string(entry) + "\" is not an address");
        }
        const unsigned width = base.is_v4() ? 32 : 128;
        unsigned prefix = width;
        if (slash != std::string_view::npos) {
            const auto bits = entry.substr(slash + 1);
            const auto [end, failed] =
                std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            if (failed != std::errc() || end != bits.data() + bits.size() || prefix > width) {
                throw std::invalid_argument("\"" + std::string(entry) +
                                            "\" has no valid prefix length");
            }
        }
        filter.networks_.push_back({base, prefix});
    }
    return filter;
}

bool AddressFilter::Allows(const boost::asio::ip::address& given) const {
    const auto address = Unmapped(given);
    for (const auto& network : networks_) {
        if (address.is_v4() && network.Base.is_v4()) {
            if (SamePrefix(address.to_v4().to_bytes(), network.Base.to_v4().to_bytes(),
                           network.PrefixLength)) {
                return true;
            }
        } else if (address.is_v6() && network.Base.is_v6()) {
            if (SamePrefix(address.to_v6().to_bytes(), network.Base.to_v6().to_bytes(),
                           network.PrefixLength)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace valskarn::server::net
