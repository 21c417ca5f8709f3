/*
 * Collects the server's counters and duration histograms and writes them out in the Prometheus
 * text format. A finished request comes in through RequestAnswered or RequestRefused, which time
 * it under its operation; a write that committed is timed a second time in commitsTook_. Render
 * loads each counter on its own, so the figures of one scrape may be a moment apart. The budget
 * log and the voice source are callbacks that hooksMutex_ guards: they are copied under it and
 * called after it is released. AddressFilter stands apart: Parse turns a list into networks, and
 * Allows matches a peer against them.
 */
#include "server/net/Metrics.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <sys/resource.h>
#include <unistd.h>

#include "protocol/Messages.hpp"

namespace valskarn::server::net {

namespace {

// An answer that is no object, or that does not decode, counts as not committed, so an odd result
// costs a count and does not throw into the request's path.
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

#ifndef VALSKARN_VERSION
#define VALSKARN_VERSION "unknown"
#endif

// A name that is not found gives N, one past the last name. Callers either keep an extra slot for
// it or must rule it out before indexing.
template <std::size_t N>
std::size_t IndexIn(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return N;
}

// An unknown operation gets the index MeteredOperations.size(), which OperationLabel shows as
// "other". The histogram arrays indexed with it need that one slot more than there are names.
std::size_t OperationIndex(std::string_view op) {
    return IndexIn(MeteredOperations, op);
}

std::string_view OperationLabel(std::size_t index) {
    return index < MeteredOperations.size() ? MeteredOperations[index] : "other";
}

// What kind of request a rules refusal was of: a few words, whatever the refusal said.
std::string_view RefusalReasonOf(std::string_view op) {
    namespace o = protocol::op;
    if (op == o::DocSet || op == o::DocUpdate || op == o::DocCommit) {
        return "document-write";
    }
    if (op == o::TreeSet || op == o::TreeUpdate || op == o::TreeRemove ||
        op == o::TreeCompareAndSet || op == o::TreeOnDisconnectRemove) {
        return "tree-write";
    }
    if (op == o::DocGet || op == o::DocQuery || op == o::DocListen) {
        return "document-read";
    }
    if (op == o::TreeGet || op == o::TreeListenValue || op == o::TreeListenChildAdded) {
        return "tree-read";
    }
    if (op == o::CallFunction) {
        return "function";
    }
    // Matches by prefix, so a new operation under "push." falls here without a change.
    if (op.starts_with("push.")) {
        return "push";
    }
    return "other";
}

// TreeOnDisconnectRemove is left out, though its refusal counts as a tree-write: an accepted one
// adds no commit.
bool IsWrite(std::string_view op) {
    namespace o = protocol::op;
    return op == o::DocSet || op == o::DocUpdate || op == o::DocCommit || op == o::TreeSet ||
           op == o::TreeUpdate || op == o::TreeRemove || op == o::TreeCompareAndSet;
}

// The format allows one HELP and one TYPE line per metric name, ahead of its samples, so call this
// once per name and Sample as often as there are label sets. The help text is not escaped and must
// hold no newline or backslash.
void Line(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Labels come ready-made and without braces, as in kind="x"; their values must already be escaped.
void Sample(std::string& out, std::string_view name, std::uint64_t value,
            std::string_view labels = {}) {
    out.append(name);
    if (!labels.empty()) {
        out.append("{").append(labels).append("}");
    }
    out.append(" ").append(std::to_string(value)).append("\n");
}

// Escapes the three characters the format reserves inside a label value: a"b becomes a\"b, and a
// newline becomes a backslash and an n.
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

// Without a precision, to_chars gives the shortest text that reads back as the same double,
// whatever the locale: 0.25 stays "0.25". RenderProcess uses it for bytes and plain counts too.
std::string Seconds(double value) {
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : "0";
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Compares the leading bits byte by byte. For 20 bits it takes 8, 8 and then 4, where the mask is
// 0xF0. With 0 bits the loop does not run and any two addresses match. Both arguments must be of
// the same length, which their shared type ensures for address bytes.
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
    // A bound belongs to its own bucket, since the test is strict: a duration equal to Bounds[2]
    // lands in bucket 2. One above the last bound ends at index Bounds.size(), so counts_ needs
    // that extra slot.
    while (bucket < Bounds.size() && seconds > Bounds[bucket]) {
        ++bucket;
    }
    ++counts_[bucket];
    // A negative duration adds 0, because the cast to unsigned would turn it into a huge sum.
    sumNanos_ += static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
}

void Histogram::Render(std::string& out, std::string_view name, std::string_view help) const {
    Line(out, name, help, "histogram");
    RenderSamples(out, name, {});
}

void Histogram::RenderSamples(std::string& out, std::string_view name,
                              std::string_view labels) const {
    // The comma joins the caller's labels to the le label that each bucket line adds.
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    std::uint64_t cumulative = 0;
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        // Observe raises a single bucket, while the format wants each bucket to include the
        // smaller ones, so they are added up here: counts of 2, 3 and 1 are written as 2, 5 and 6.
        cumulative += counts_[i].load();
        const auto bound = i < Bounds.size() ? Seconds(Bounds[i]) : std::string("+Inf");
        Sample(out, bucket, cumulative, prefix + "le=\"" + bound + "\"");
    }
    out.append(name).append("_sum");
    if (!labels.empty()) {
        out.append("{").append(labels).append("}");
    }
    out.append(" ").append(Seconds(static_cast<double>(sumNanos_.load()) / 1e9)).append("\n");
    // The count reuses the running total instead of loading the buckets again, so it equals the
    // +Inf line even if Observe runs meanwhile.
    Sample(out, std::string(name) + "_count", cumulative, labels);
}

std::uint64_t Histogram::Count() const {
    std::uint64_t total = 0;
    for (const auto& count : counts_) {
        total += count.load();
    }
    return total;
}

void ServerMetrics::RequestAnswered(std::string_view op, const boost::json::value& result,
                                    std::chrono::nanoseconds took) {
    namespace op_ = protocol::op;
    const auto index = OperationIndex(op);
    requests_[index].Observe(took);
    bool committed = false;
    // The order of the branches matters: IsWrite also holds for DocCommit and TreeCompareAndSet,
    // so testing it first would count lost races as commits.
    if (op == op_::SignIn) {
        SignedIn();
    } else if (op == op_::OperatorSignIn) {
        OperatorSignIn(true);
    } else if (op == op_::DocCommit || op == op_::TreeCompareAndSet) {
        // Both answer with whether they committed; a race lost is no write.
        committed = ReportsCommitted(result);
    } else if (IsWrite(op)) {
        committed = true;
    } else if (op == op_::PushSend) {
        // The send is counted before its answer is decoded, so it stands even when decoding fails;
        // pushQueued_ then stays as it was. A negative recipient count adds 0, as it would wrap in
        // the unsigned total.
        ++pushSent_;
        if (const auto* answer = result.if_object()) {
            try {
                const auto sent = protocol::PushSendResult::Decode(*answer);
                pushQueued_ +=
                    static_cast<std::uint64_t>(sent.Recipients < 0 ? 0 : sent.Recipients);
            } catch (const protocol::ServiceError&) {
            }
        }
    }
    if (committed) {
        Committed();
        commitsTook_[index].Observe(took);
    }
}

// Refused requests go into the same duration histogram as answered ones. An operator sign-in that
// the rules refuse counts under a refusal reason and not as a refused sign-in.
void ServerMetrics::RequestRefused(std::string_view op, bool byRules,
                                   std::chrono::nanoseconds took) {
    requests_[OperationIndex(op)].Observe(took);
    if (op == protocol::op::OperatorSignIn && !byRules) {
        OperatorSignIn(false);
    }
    if (byRules) {
        // The index is used unchecked, so each word RefusalReasonOf can return has to be listed in
        // RefusalReasons.
        ++refusedByReason_[IndexIn(RefusalReasons, RefusalReasonOf(op))];
    }
}

void ServerMetrics::BudgetRefused(std::string_view kind, const std::string& userId) {
    const auto index = IndexIn(BudgetKinds, kind);
    // An unknown kind is counted under the last entry of BudgetKinds, though the log below still
    // gets the kind as given.
    ++budgetRefusals_[index < BudgetKinds.size() ? index : BudgetKinds.size() - 1];
    BudgetLog log;
    {
        // Copying the callback lets it run without the lock, so a slow log holds up no other user
        // of hooksMutex_, and one that calls SetBudgetLog does not deadlock.
        MutexLock lock(hooksMutex_);
        log = budgetLog_;
    }
    if (log) {
        log(kind, userId);
    }
}

void ServerMetrics::SetBudgetLog(BudgetLog log) {
    MutexLock lock(hooksMutex_);
    budgetLog_ = std::move(log);
}

void ServerMetrics::Delivered(std::optional<Clock::time_point> durableAt) {
    // Without a time of durability there is nothing to measure from, so the delivery leaves no
    // trace in the histogram.
    if (durableAt) {
        fanOut_.Observe(Clock::now() - *durableAt);
    }
}

void ServerMetrics::SetVoiceSource(std::function<VoiceFigures()> source) {
    MutexLock lock(hooksMutex_);
    voice_ = std::move(source);
}

namespace {

// The figures every Prometheus client library gives of its process, read from /proc; none
// where there is no /proc.
void RenderProcess(std::string& out) {
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return;
    }
    // Stepping 2 past the parenthesis skips it and the space after it, so the state, field 3,
    // becomes the first word.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field;
    for (std::string word; fields >> word;) {
        field.push_back(std::move(word));
    }
    // Numbered as in proc(5), from the state (3) on.
    const auto at = [&field](std::size_t number) -> double {
        // Field 14 is at index 11. A field that is not there reads as 0.
        const auto index = number - 3;
        return index < field.size() ? std::strtod(field[index].c_str(), nullptr) : 0.0;
    };
    // The kernel gives CPU and start times in clock ticks and resident memory in pages, so both
    // units are needed: at 100 ticks a second, 250 ticks are 2.5 s.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    double bootTime = 0;
    {
        std::ifstream system("/proc/stat");
        for (std::string line; std::getline(system, line);) {
            // The start time in field 22 counts from boot; btime is the boot in seconds since the
            // epoch, and adding the two gives the start as Unix time.
            if (line.starts_with("btime ")) {
                bootTime = std::strtod(line.c_str() + 6, nullptr);
            }
        }
    }
    std::uint64_t descriptors = 0;
    std::error_code error;
    // The error_code forms do not throw: a directory that cannot be opened leaves the count at 0,
    // and an error midway ends the loop.
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++descriptors;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Sample takes whole numbers, so these figures, some of them fractions, are written here
    // through Seconds.
    const auto gauge = [&out](std::string_view name, std::string_view help, std::string_view type,
                              double value) {
        Line(out, name, help, type);
        out.append(name).append(" ").append(Seconds(value)).append("\n");
    };
    gauge("process_cpu_seconds_total", "User and system CPU time spent, in seconds", "counter",
          (at(14) + at(15)) / ticks);
    gauge("process_resident_memory_bytes", "Resident memory size, in bytes", "gauge",
          at(24) * pageBytes);
    gauge("process_virtual_memory_bytes", "Virtual memory size, in bytes", "gauge", at(23));
    gauge("process_start_time_seconds",
          "Start time of the process since the Unix epoch, in seconds", "gauge",
          bootTime + at(22) / ticks);
    // The directory's own descriptor, open while it is read, is not one of the process's.
    gauge("process_open_fds", "Open file descriptors", "gauge",
          static_cast<double>(descriptors > 0 ? descriptors - 1 : 0));
    gauge("process_max_fds", "Most file descriptors the process may open", "gauge",
          static_cast<double>(limit.rlim_cur));
    gauge("process_threads", "Threads of the process", "gauge", at(20));
}

}  // namespace

// Figures that are a state of the moment, such as open connections, come in through gauges; the
// rest is read from the members. Each block writes its header once and then its samples, and that
// grouping by name must be kept when a metric is added.
std::string ServerMetrics::Render(const Gauges& gauges) const {
    std::string out;
    Line(out, "valskarn_build_info", "The running build; the value is always 1", "gauge");
    Sample(out, "valskarn_build_info", 1, "version=\"" + LabelValue(VALSKARN_VERSION) + "\"");
    RenderProcess(out);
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
    Line(out, "valskarn_refused_writes_total",
         "Requests refused by the rules, by the kind of request", "counter");
    // Each reason is written even at 0, so its series exists before the first refusal.
    for (std::size_t i = 0; i < RefusalReasons.size(); ++i) {
        Sample(out, "valskarn_refused_writes_total", refusedByReason_[i].load(),
               "reason=\"" + std::string(RefusalReasons[i]) + "\"");
    }
    Line(out, "valskarn_write_budget_refusals_total",
         "Requests refused for going over a write budget, by budget", "counter");
    for (std::size_t i = 0; i < BudgetKinds.size(); ++i) {
        Sample(out, "valskarn_write_budget_refusals_total", budgetRefusals_[i].load(),
               "kind=\"" + std::string(BudgetKinds[i]) + "\"");
    }
    Line(out, "valskarn_slow_readers_cut_total",
         "Connections closed because the client read too slowly", "counter");
    Sample(out, "valskarn_slow_readers_cut_total", slowReadersCut_.load());
    // Only the operations seen: every one would be some 700 lines of zeros.
    const auto byOperation = [&out](const auto& histograms, std::string_view name,
                                    std::string_view help) {
        Line(out, name, help, "histogram");
        for (std::size_t i = 0; i < histograms.size(); ++i) {
            if (histograms[i].Count() > 0) {
                histograms[i].RenderSamples(out, name,
                                            "op=\"" + std::string(OperationLabel(i)) + "\"");
            }
        }
    };
    byOperation(requests_, "valskarn_request_duration_seconds",
                "From a request's frame arriving to its answer, by operation");
    byOperation(commitsTook_, "valskarn_commit_duration_seconds",
                "From a write's frame arriving to its answer, of writes that committed");
    Line(out, "valskarn_rooms_removed_total", "Rooms removed with their chat and presence, by why",
         "counter");
    for (std::size_t i = 0; i < roomsRemoved_.size(); ++i) {
        // The position in kWhy is the index in roomsRemoved_, so the order here must follow the
        // one used when a removal is counted, and a fourth cause needs a fourth word.
        static constexpr std::array<std::string_view, 3> kWhy{"finished", "abandoned", "operator"};
        Sample(out, "valskarn_rooms_removed_total", roomsRemoved_[i].load(),
               "why=\"" + std::string(kWhy[i]) + "\"");
    }
    Line(out, "valskarn_sit_ins_total",
         "Bots seated for a player, by why: gone past the grace period, or a turn timer",
         "counter");
    // Here too the slot decides the label: 0 is the grace period, 1 the turn timer.
    Sample(out, "valskarn_sit_ins_total", sitIns_[0].load(), "why=\"grace\"");
    Sample(out, "valskarn_sit_ins_total", sitIns_[1].load(), "why=\"turn-timer\"");
    Line(out, "valskarn_sit_ins_ended_total", "Sit-ins that left their seat", "counter");
    Sample(out, "valskarn_sit_ins_ended_total", sitInsEnded_.load());
    fanOut_.Render(out, "valskarn_fanout_latency_seconds",
                   "From a document version being durable to its frame queued for one listener");
    storageSync_.Render(out, "valskarn_storage_sync_seconds",
                        "Time to make one batch of writes durable");
    Line(out, "valskarn_push_pending", "Push notifications waiting for their installation",
         "gauge");
    Sample(out, "valskarn_push_pending", gauges.PushPending);
    Line(out, "valskarn_push_installations", "Installations registered for push", "gauge");
    Sample(out, "valskarn_push_installations", gauges.PushInstallations);
    Line(out, "valskarn_push_sent_total", "Push notifications operators sent", "counter");
    Sample(out, "valskarn_push_sent_total", pushSent_.load());
    Line(out, "valskarn_push_queued_total",
         "Push notifications queued, one per installation they were sent to", "counter");
    Sample(out, "valskarn_push_queued_total", pushQueued_.load());
    Line(out, "valskarn_push_delivered_total", "Push notifications handed to an open channel",
         "counter");
    Sample(out, "valskarn_push_delivered_total", pushDelivered_.load());
    std::function<VoiceFigures()> voice;
    {
        MutexLock lock(hooksMutex_);
        // The source is called after the lock is released, so it may take locks of its own or set
        // a new source. With none set, the voice metrics are missing from the output rather than
        // 0.
        voice = voice_;
    }
    if (voice) {
        // Called once, so that all voice lines come from the same set of figures.
        const auto figures = voice();
        Line(out, "valskarn_voice_sessions", "Voice sessions open now", "gauge");
        Sample(out, "valskarn_voice_sessions", figures.Sessions);
        Line(out, "valskarn_voice_channels", "Voice channels with members now", "gauge");
        Sample(out, "valskarn_voice_channels", figures.Channels);
        Line(out, "valskarn_voice_frames_received_total",
             "Voice audio frames taken from a member, sealed and well formed", "counter");
        Sample(out, "valskarn_voice_frames_received_total", figures.FramesReceived);
        Line(out, "valskarn_voice_datagrams_forwarded_total",
             "Voice datagrams sent, one per receiving member", "counter");
        Sample(out, "valskarn_voice_datagrams_forwarded_total", figures.DatagramsForwarded);
        Line(out, "valskarn_voice_datagrams_dropped_total", "Voice datagrams dropped, by cause",
             "counter");
        for (const auto& [cause, count] : figures.Dropped) {
            // The causes come from the voice source and not from a constant list, hence the
            // escaping.
            Sample(out, "valskarn_voice_datagrams_dropped_total", count,
                   "cause=\"" + LabelValue(cause) + "\"");
        }
        Line(out, "valskarn_voice_events_skipped_total",
             "Voice energy events skipped for a slow control reader", "counter");
        Sample(out, "valskarn_voice_events_skipped_total", figures.EventsSkipped);
    }
    return out;
}

AddressFilter AddressFilter::Parse(std::string_view list) {
    AddressFilter filter;
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Without a comma, find gives npos and substr takes all that is left; the slash below
        // works the same way.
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
            // Checking the end as well refuses trailing text such as "8x", which from_chars alone
            // would read as 8. A prefix of 0 is valid and matches the whole address family.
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
