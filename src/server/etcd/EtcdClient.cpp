/*
 * Turns plain request structs into etcd's protobuf messages, sends them over gRPC and copies the
 * answers back into plain values. Requests go through WithFailover, which picks an endpoint by the
 * shared index current_ and moves that index on when the endpoint cannot be reached. A Watch has
 * its own thread: Run repeats Follow, Follow reads one stream and cuts its events into one batch
 * per revision, and Deliver hands each batch over and advances last_, where the next stream
 * resumes. Watches read and move the same current_, so a failure seen by either side steers both.
 * A Client must outlive its watches.
 */
#include "server/etcd/EtcdClient.hpp"

#include <grpcpp/grpcpp.h>

#include <cstdlib>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace valskarn::server::etcd {

namespace pb = etcdserverpb;

// One etcd member: the three stubs share one channel, so its connection state speaks for all of
// them. Defined here so that the header needs no gRPC types.
struct Client::Endpoint {
    std::string Address;
    std::shared_ptr<grpc::Channel> Channel;
    std::unique_ptr<pb::KV::Stub> Kv;
    std::unique_ptr<pb::Lease::Stub> Lease;
    std::unique_ptr<pb::Watch::Stub> Watch;
};

namespace {

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address) {
    grpc::ChannelArguments args;
    // gRPC's default backoff grows to two minutes: a node would stay cut off long after etcd
    // came back. The minimum is also how long one connection attempt may take (20 s by
    // default): one made while etcd was still starting would hold the node off that long.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // 64 MiB, against gRPC's default of 4 MiB for a received message. A larger answer fails with a
    // code that IsUnavailable does not list, so a big range read would be thrown as a refusal.
    args.SetMaxReceiveMessageSize(64 << 20);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

KeyValue FromProto(const mvccpb::KeyValue& kv) {
    // Filled by position, so the order must match the fields of KeyValue. The last three are all
    // integers: swapping two of them would still compile.
    return {kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.lease()};
}

// Decides between failover and refusal: these two codes let WithFailover turn to another endpoint,
// any other error is thrown at once as etcd's answer. A deadline counts here because a member that
// is too slow is as little use as one that is down.
bool IsUnavailable(grpc::StatusCode code) {
    return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}

void FillCompare(const Compare& from, pb::Compare& to) {
    to.set_key(from.Key);
    if (!from.RangeEnd.empty()) {
        to.set_range_end(from.RangeEnd);
    }
    switch (from.Is) {
        case Compare::Result::Equal:
            to.set_result(pb::Compare::EQUAL);
            break;
        case Compare::Result::NotEqual:
            to.set_result(pb::Compare::NOT_EQUAL);
            break;
        case Compare::Result::Less:
            to.set_result(pb::Compare::LESS);
            break;
        case Compare::Result::Greater:
            to.set_result(pb::Compare::GREATER);
            break;
    }
    // The target and the value set beside it must agree, since etcd compares the field that the
    // target names. A key that does not exist has create revision 0, so CreateRevision Equal 0
    // holds exactly when the key is absent.
    switch (from.What) {
        case Compare::Target::ModRevision:
            to.set_target(pb::Compare::MOD);
            to.set_mod_revision(from.Revision);
            break;
        case Compare::Target::CreateRevision:
            to.set_target(pb::Compare::CREATE);
            to.set_create_revision(from.Revision);
            break;
        case Compare::Target::Value:
            to.set_target(pb::Compare::VALUE);
            to.set_value(from.Value);
            break;
    }
}

// The mutable_request_ call is what selects the kind of operation in the protobuf oneof, even if
// no field were set afterwards. An empty RangeEnd limits a Range or Delete to the single Key, and
// lease 0 puts a key without a lease.
void FillOperation(const Operation& from, pb::RequestOp& to) {
    switch (from.Action) {
        case Operation::Kind::Range: {
            auto& range = *to.mutable_request_range();
            range.set_key(from.Key);
            range.set_range_end(from.RangeEnd);
            break;
        }
        case Operation::Kind::Put: {
            auto& put = *to.mutable_request_put();
            put.set_key(from.Key);
            put.set_value(from.Value);
            put.set_lease(from.Lease);
            break;
        }
        case Operation::Kind::Delete: {
            auto& del = *to.mutable_request_delete_range();
            del.set_key(from.Key);
            del.set_range_end(from.RangeEnd);
            break;
        }
    }
}

}  // namespace

// Finds the smallest string above all keys with this prefix by raising the last byte that can
// still grow. "ab" gives "ac"; "a\xff" first loses its 0xff, which cannot grow, and gives "b". A
// prefix of nothing but 0xff bytes, or an empty one, runs out of bytes and leaves the loop.
std::string PrefixEnd(const std::string& prefix) {
    std::string end = prefix;
    while (!end.empty()) {
        // Plain char may be signed, and then 0xff would read as -1, pass the test below and wrap
        // to 0 instead of being dropped.
        auto& last = reinterpret_cast<unsigned char&>(end.back());
        if (last < 0xff) {
            ++last;
            return end;
        }
        end.pop_back();
    }
    // Every key: etcd reads "\0" as the end of the key space.
    return std::string(1, '\0');
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
    // The modulo by endpoints_.size() elsewhere relies on there being at least one endpoint.
    if (options_.Endpoints.empty()) {
        throw EtcdError("No etcd endpoint given", false);
    }
    // With the synchronous API a connection attempt only moves on while some thread polls
    // for it. Between calls (etcd away, calls failing fast) that is gRPC's backup poller,
    // every 5 s by default, which is longer than an attempt may take: the node would never
    // reconnect. Read when gRPC starts; an operator's own value is kept.
    setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "50", 0);
    // endpoints_ is filled here and not changed afterwards, which is why calls and watch threads
    // can use it without a lock. Channels connect lazily, so constructing a client does not show
    // that any address answers.
    for (const auto& address : options_.Endpoints) {
        auto endpoint = std::make_unique<Endpoint>();
        endpoint->Address = address;
        endpoint->Channel = MakeChannel(address);
        endpoint->Kv = pb::KV::NewStub(endpoint->Channel);
        endpoint->Lease = pb::Lease::NewStub(endpoint->Channel);
        endpoint->Watch = pb::Watch::NewStub(endpoint->Channel);
        endpoints_.push_back(std::move(endpoint));
    }
}

// Defaulted here and not in the header, because destroying the unique_ptrs needs the complete
// Endpoint type.
Client::~Client() = default;

// Used by watches, which choose their endpoint themselves instead of going through WithFailover.
Client::Endpoint& Client::Current() {
    return *endpoints_[current_.load() % endpoints_.size()];
}

template <typename Call>
void Client::WithFailover(const char* what, bool idempotent, Call&& call) {
    std::string failures;
    // At most as many attempts as there are endpoints. Each has its own deadline, so with three
    // endpoints and the default 5 s a call can block for about 15 s before it gives up.
    for (std::size_t attempt = 0; attempt < endpoints_.size(); ++attempt) {
        const auto index = current_.load() % endpoints_.size();
        auto& endpoint = *endpoints_[index];
        // A channel that is not connected sends nothing before it fails: safe to try elsewhere.
        const bool wasConnected = endpoint.Channel->GetState(true) == GRPC_CHANNEL_READY;
        // A ClientContext serves a single RPC, so each attempt needs a fresh one.
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + options_.RequestTimeout);
        const grpc::Status status = call(endpoint, context);
        if (status.ok()) {
            Told(true);
            return;
        }
        const std::string failure =
            std::string(what) + " at " + endpoint.Address + ": " + status.error_message();
        if (!IsUnavailable(status.error_code())) {
            // A refusal is still an answer, so it counts as having reached etcd. Another member is
            // not asked.
            Told(true);
            throw EtcdError("etcd refused " + failure, false);
        }
        failures += (failures.empty() ? "" : "; ") + failure;
        std::size_t expected = index;
        // Moves on only if no other thread has done so since the index was read; otherwise two
        // threads failing on the same endpoint would skip a good one. With three endpoints, index
        // 2 goes to (2 + 1) % 3 = 0. It happens before the throw below, so the next call starts
        // elsewhere even when this one is not retried.
        current_.compare_exchange_strong(expected, (index + 1) % endpoints_.size());
        if (wasConnected && !idempotent) {
            Told(false);
            throw EtcdError("etcd did not confirm " + failure + " (it may or may not have applied)",
                            true);
        }
    }
    Told(false);
    throw EtcdError("etcd is unreachable: " + failures, true);
}

// Called once per request, when its outcome is settled, not once per attempt: a request that
// succeeds on the second endpoint reports only Reached.
void Client::Told(bool reached) {
    if (!options_.Reach) {
        return;
    }
    if (reached) {
        options_.Reach->Reached();
    } else {
        options_.Reach->Missed();
    }
}

RangeResult Client::Range(const std::string& key, const std::string& rangeEnd) {
    pb::RangeRequest request;
    request.set_key(key);
    request.set_range_end(rangeEnd);
    pb::RangeResponse response;
    WithFailover("a read", true, [&](Endpoint& endpoint, grpc::ClientContext& context) {
        // A retry reuses the same response object, so what an earlier attempt left in it is
        // dropped first.
        response.Clear();
        return endpoint.Kv->Range(&context, request, &response);
    });
    RangeResult result;
    // The store's revision at the time of the read. A read that returns 41 can be followed by a
    // watch from 42 without a gap between them.
    result.Revision = response.header().revision();
    result.Kvs.reserve(static_cast<std::size_t>(response.kvs_size()));
    for (const auto& kv : response.kvs()) {
        result.Kvs.push_back(FromProto(kv));
    }
    return result;
}

TxnResult Client::Txn(const std::vector<Compare>& compares, const std::vector<Operation>& success,
                      const std::vector<Operation>& failure) {
    pb::TxnRequest request;
    for (const auto& compare : compares) {
        FillCompare(compare, *request.add_compare());
    }
    // Either branch counts, since etcd decides which one runs and a lost answer does not tell. A
    // transaction of Range operations alone changes nothing and may be repeated on another
    // endpoint; one Put or Delete in either list rules that out.
    bool writes = false;
    for (const auto& op : success) {
        FillOperation(op, *request.add_success());
        writes = writes || op.Action != Operation::Kind::Range;
    }
    for (const auto& op : failure) {
        FillOperation(op, *request.add_failure());
        writes = writes || op.Action != Operation::Kind::Range;
    }
    pb::TxnResponse response;
    WithFailover("a transaction", !writes, [&](Endpoint& endpoint, grpc::ClientContext& context) {
        response.Clear();
        return endpoint.Kv->Txn(&context, request, &response);
    });
    TxnResult result;
    result.Succeeded = response.succeeded();
    result.Revision = response.header().revision();
    for (const auto& op : response.responses()) {
        // An entry is added for a Put or Delete too, left empty, so that Found[i] belongs to
        // operation i of the branch that ran.
        auto& found = result.Found.emplace_back();
        if (op.has_response_range()) {
            for (const auto& kv : op.response_range().kvs()) {
                found.push_back(FromProto(kv));
            }
        }
    }
    return result;
}

std::int64_t Client::GrantLease(std::chrono::seconds ttl) {
    pb::LeaseGrantRequest request;
    request.set_ttl(ttl.count());
    pb::LeaseGrantResponse response;
    // A grant lost on the way leaves a lease nobody keeps alive: it expires by itself.
    WithFailover("a lease grant", true, [&](Endpoint& endpoint, grpc::ClientContext& context) {
        response.Clear();
        return endpoint.Lease->LeaseGrant(&context, request, &response);
    });
    // The grant's answer has an error field of its own, so an OK status alone does not prove that
    // a lease exists.
    if (!response.error().empty()) {
        throw EtcdError("etcd refused a lease: " + response.error(), false);
    }
    return response.id();
}

// Renews all leases over one stream, writing one request and reading its answer before the next,
// which is how an answer is matched to its lease. Renewing twice does no harm, so a broken stream
// is simply started over on the next endpoint.
std::vector<std::int64_t> Client::KeepAlive(const std::vector<std::int64_t>& leases) {
    std::vector<std::int64_t> gone;
    if (leases.empty()) {
        return gone;
    }
    WithFailover("a lease renewal", true, [&](Endpoint& endpoint, grpc::ClientContext& context) {
        // A retry goes through the whole list again; ids kept from the broken attempt would be
        // reported twice.
        gone.clear();
        auto stream = endpoint.Lease->LeaseKeepAlive(&context);
        for (const auto lease : leases) {
            pb::LeaseKeepAliveRequest request;
            request.set_id(lease);
            // A false Write or Read only says that the stream has ended. The reason comes from
            // Finish below, whose status decides whether WithFailover tries again.
            if (!stream->Write(request)) {
                break;
            }
            pb::LeaseKeepAliveResponse response;
            if (!stream->Read(&response)) {
                break;
            }
            // etcd answers a renewal of an unknown lease with a TTL of 0, not with an error
            // status.
            if (response.ttl() <= 0) {
                gone.push_back(lease);
            }
        }
        stream->WritesDone();
        return stream->Finish();
    });
    return gone;
}

void Client::RevokeLease(std::int64_t lease) {
    pb::LeaseRevokeRequest request;
    request.set_id(lease);
    pb::LeaseRevokeResponse response;
    // Idempotent thanks to the mapping below: if the first answer was lost, the retry finds the
    // lease gone and still succeeds.
    WithFailover("a lease revocation", true, [&](Endpoint& endpoint, grpc::ClientContext& context) {
        const auto status = endpoint.Lease->LeaseRevoke(&context, request, &response);
        // Revoked already, or expired: what was asked holds.
        if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
            return grpc::Status::OK;
        }
        return status;
    });
}

// The watch's thread starts at once, so handlers may already run before the caller holds the
// returned pointer.
std::unique_ptr<Watch> Client::WatchRange(std::string key, std::string rangeEnd,
                                          std::int64_t fromRevision, Watch::Handlers handlers) {
    return std::make_unique<Watch>(*this, std::move(key), std::move(rangeEnd), fromRevision,
                                   std::move(handlers));
}

Watch::Watch(Client& client, std::string key, std::string rangeEnd, std::int64_t fromRevision,
             Handlers handlers)
    : client_(client),
      key_(std::move(key)),
      rangeEnd_(std::move(rangeEnd)),
      handlers_(std::move(handlers)),
      last_(fromRevision - 1) {
    // Started in the body, once all members are initialised, because Run uses them immediately.
    thread_ = std::thread([this] { Run(); });
}

Watch::~Watch() {
    // Set before the lock is taken. Follow checks stopping_ under the same lock before it
    // publishes its context, so either it sees the flag and opens no stream, or the context is
    // there to be cancelled. In the other order a stream could open unnoticed and the join would
    // wait on it.
    stopping_ = true;
    {
        MutexLock lock(contextMutex_);
        if (context_ != nullptr) {
            static_cast<grpc::ClientContext*>(context_)->TryCancel();
        }
    }
    // Waits for a handler that is still running. Destroying the watch from inside one of its own
    // handlers would make the thread join itself.
    thread_.join();
}

void Watch::Run() {
    constexpr auto kFirstPause = std::chrono::milliseconds(50);
    auto pause = kFirstPause;
    // Told once per break, not once per attempt while etcd stays away.
    bool toldBroken = false;
    while (!stopping_) {
        std::string why;
        following_ = false;
        const bool caughtUp = Follow(why);
        // A stream that etcd accepted ends the outage: the next break is reported again and the
        // pause starts over at 50 ms.
        if (following_) {
            toldBroken = false;
            pause = kFirstPause;
        }
        if (!caughtUp) {
            if (stopping_) {
                return;
            }
            if (handlers_.OnCompacted) {
                try {
                    // The handler returns the revision its fresh read covers: if that is 500, the
                    // next stream starts at 501. The loop then continues without a pause or a
                    // report of a break. If the handler throws, last_ stays as it was, and the
                    // attempt is treated like any other break.
                    last_ = handlers_.OnCompacted();
                    continue;
                } catch (const std::exception& error) {
                    why = std::string("catching up after a compaction failed: ") + error.what();
                }
            }
        }
        if (stopping_) {
            return;
        }
        if (handlers_.OnState && !toldBroken) {
            handlers_.OnState(false, why);
        }
        toldBroken = true;
        // Waits in small steps so that stopping never waits for a whole pause.
        const auto until = std::chrono::steady_clock::now() + pause;
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Doubles up to a ceiling: 50, 100, 200, 400, 800, then 1000 ms for as long as no stream
        // is accepted.
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

void Watch::Deliver(const WatchBatch& batch) {
    try {
        handlers_.OnBatch(batch);
    } catch (const std::exception& error) {
        // A fault in one revision's handling must not end the node's only feed; it is told.
        if (handlers_.OnFault) {
            handlers_.OnFault("revision " + std::to_string(batch.Revision) +
                              " could not be applied: " + error.what());
        }
    }
    // Advanced only after the handler has returned or its exception was caught, so Revision() does
    // not run ahead of the handling. It moves after a fault as well; otherwise a reconnect would
    // deliver the same failing revision again.
    last_ = batch.Revision;
}

bool Watch::Follow(std::string& why) {
    auto& endpoint = client_.Current();
    // No deadline is set, unlike for requests: a watch stream is meant to stay open until it
    // breaks or is cancelled.
    grpc::ClientContext context;
    {
        MutexLock lock(contextMutex_);
        if (stopping_) {
            return true;
        }
        context_ = &context;
    }
    // Declared after context and therefore destroyed before it, on each way out of the function,
    // so the destructor of Watch cannot cancel a context that no longer exists.
    struct Clear {
        Watch& watch;
        ~Clear() {
            MutexLock lock(watch.contextMutex_);
            watch.context_ = nullptr;
        }
    } clear{*this};
    auto stream = endpoint.Watch->Watch(&context);
    pb::WatchRequest request;
    auto& create = *request.mutable_create_request();
    create.set_key(key_);
    create.set_range_end(rangeEnd_);
    create.set_start_revision(last_.load() + 1);
    pb::WatchResponse response;
    bool compacted = false;
    bool leftEarly = false;  // broke off a live stream, which must be cancelled to finish
    if (stream->Write(request)) {
        while (stream->Read(&response)) {
            // Tested before canceled(), because etcd also marks the watch as cancelled when it
            // reports a compaction. In the other order the loss would look like an ordinary break,
            // and Run would ask for the same compacted revision again.
            if (response.compact_revision() > 0) {
                compacted = true;
                leftEarly = true;
                why = "etcd compacted revision " + std::to_string(response.compact_revision());
                break;
            }
            if (response.canceled()) {
                why = "etcd cancelled the watch: " + response.cancel_reason();
                leftEarly = true;
                break;
            }
            if (response.created() && !following_) {
                following_ = true;
                if (handlers_.OnState) {
                    handlers_.OnState(true, endpoint.Address);
                }
            }
            WatchBatch batch;
            // Events arrive in revision order, and a change of revision closes the batch. With
            // last_ at 6, events of revisions 7, 7 and 9 become a batch of two and a batch of one.
            // last_ moves only on delivery, so the second event of revision 7 is not mistaken for
            // an old one.
            for (const auto& event : response.events()) {
                const auto revision = event.kv().mod_revision();
                if (revision <= last_.load()) {
                    continue;  // already delivered before a reconnect
                }
                if (!batch.Events.empty() && revision != batch.Revision) {
                    Deliver(batch);
                    batch = {};
                }
                batch.Revision = revision;
                batch.Events.push_back(
                    {event.type() == mvccpb::Event::DELETE, FromProto(event.kv())});
            }
            // The last batch has no following event to close it, so it is delivered at the end of
            // the response.
            if (!batch.Events.empty()) {
                Deliver(batch);
            }
        }
    }
    if (leftEarly) {
        context.TryCancel();
    }
    const auto status = stream->Finish();
    // A reason set in the loop is kept; it says more than the status of a stream that was
    // cancelled from this side.
    if (why.empty()) {
        why = "the watch stream to " + endpoint.Address + " ended: " + status.error_message();
    }
    // The next attempt goes to another endpoint.
    std::size_t expected = client_.current_.load();
    client_.current_.compare_exchange_strong(expected, (expected + 1) % client_.endpoints_.size());
    // Only a compaction returns false. A stop or an ordinary break returns true, since last_ is
    // still a valid place to resume from.
    return !compacted;
}

}  // namespace valskarn::server::etcd
