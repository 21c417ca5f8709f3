#pragma once
// A small client of the etcd v3 API over gRPC: ranges, transactions with compares, leases and
// watches, over several endpoints with failover. The generated protocol types stay inside the
// .cpp; callers see plain values. Every failure is an EtcdError saying what failed and where.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Mutex.hpp"
#include "server/etcd/EtcdReach.hpp"

namespace valskarn::server::etcd {

class EtcdError : public std::runtime_error {
public:
    // `unavailable`: no endpoint answered (or the cluster could not decide in time); the
    // request may work unchanged once etcd is back.
    EtcdError(const std::string& what, bool unavailable)
        : std::runtime_error(what), unavailable_(unavailable) {}
    bool Unavailable() const { return unavailable_; }

private:
    bool unavailable_;
};

struct KeyValue {
    std::string Key;
    std::string Value;
    std::int64_t CreateRevision = 0;
    std::int64_t ModRevision = 0;
    std::int64_t Lease = 0;
};

// The end of the range holding every key that starts with `prefix`.
std::string PrefixEnd(const std::string& prefix);

struct Compare {
    enum class Target { ModRevision, CreateRevision, Value };
    enum class Result { Equal, NotEqual, Less, Greater };
    Target What = Target::ModRevision;
    Result Is = Result::Equal;
    std::string Key;
    // Non-empty: the compare holds for every key in [Key, RangeEnd).
    std::string RangeEnd;
    std::int64_t Revision = 0;
    std::string Value;  // with Target::Value (a missing key never matches)
};

struct Operation {
    enum class Kind { Range, Put, Delete };
    Kind Action = Kind::Range;
    std::string Key;
    std::string RangeEnd;  // Range and Delete: non-empty covers [Key, RangeEnd)
    std::string Value;     // Put
    std::int64_t Lease = 0;

    static Operation Get(std::string key, std::string rangeEnd = {}) {
        return {Kind::Range, std::move(key), std::move(rangeEnd), {}, 0};
    }
    static Operation Put(std::string key, std::string value, std::int64_t lease = 0) {
        return {Kind::Put, std::move(key), {}, std::move(value), lease};
    }
    static Operation Delete(std::string key, std::string rangeEnd = {}) {
        return {Kind::Delete, std::move(key), std::move(rangeEnd), {}, 0};
    }
};

struct TxnResult {
    bool Succeeded = false;
    // The store's revision after the transaction (the revision it wrote, when it wrote).
    std::int64_t Revision = 0;
    // Per operation of the branch that ran: the keys a Range found (empty for the others).
    std::vector<std::vector<KeyValue>> Found;
};

struct RangeResult {
    std::vector<KeyValue> Kvs;
    std::int64_t Revision = 0;
};

struct WatchEvent {
    bool Deleted = false;
    KeyValue Kv;  // for a deletion: the key and the revision that deleted it
};

// All the events of one revision (one transaction), delivered together.
struct WatchBatch {
    std::int64_t Revision = 0;
    std::vector<WatchEvent> Events;
};

struct ClientOptions {
    // "host:port" each; a request goes to one, and moves on to the next when it is unreachable.
    std::vector<std::string> Endpoints;
    std::chrono::milliseconds RequestTimeout{5000};
    // Told of every request's outcome, when set: the node's health reads it.
    std::shared_ptr<EtcdReach> Reach;
};

class Client;

// Follows a key range from a revision on one thread of its own, in revision order. When the
// stream breaks it reconnects (to any endpoint) and resumes after the last revision it
// delivered: no revision is skipped or delivered twice. When etcd has compacted the revisions
// it still needs, it asks `onCompacted` to catch up from a fresh read and continues after the
// revision that returns.
class Watch {
public:
    struct Handlers {
        std::function<void(const WatchBatch&)> OnBatch;
        std::function<std::int64_t()> OnCompacted;
        // Told each time the stream breaks or comes back; for logs.
        std::function<void(bool connected, const std::string& why)> OnState;
        // Told when OnBatch threw: that revision is passed over, the watch goes on.
        std::function<void(const std::string& what)> OnFault;
    };
    Watch(Client& client, std::string key, std::string rangeEnd, std::int64_t fromRevision,
          Handlers handlers);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The last revision delivered.
    std::int64_t Revision() const { return last_.load(); }

private:
    void Run();
    // One stream, until it breaks or the watch stops; false when compacted.
    bool Follow(std::string& why);
    void Deliver(const WatchBatch& batch);

    Client& client_;
    std::string key_;
    std::string rangeEnd_;
    Handlers handlers_;
    std::atomic<std::int64_t> last_;
    std::atomic<bool> stopping_{false};
    bool following_ = false;  // the current stream was created; the watch's thread only
    Mutex contextMutex_;
    void* context_ GUARDED_BY(contextMutex_) = nullptr;  // the stream's grpc::ClientContext
    std::thread thread_;
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& Options() const { return options_; }

    RangeResult Range(const std::string& key, const std::string& rangeEnd = {});
    // If every compare holds, runs `success`, else `failure`, atomically.
    TxnResult Txn(const std::vector<Compare>& compares, const std::vector<Operation>& success,
                  const std::vector<Operation>& failure = {});

    // A lease that lives `ttl` unless kept alive; returns its id.
    std::int64_t GrantLease(std::chrono::seconds ttl);
    // Renews each lease; returns the ids etcd no longer knows (expired or revoked).
    std::vector<std::int64_t> KeepAlive(const std::vector<std::int64_t>& leases);
    // Deletes the lease and every key put with it.
    void RevokeLease(std::int64_t lease);

    std::unique_ptr<Watch> WatchRange(std::string key, std::string rangeEnd,
                                      std::int64_t fromRevision, Watch::Handlers handlers);

    struct Endpoint;

private:
    friend class Watch;
    // Runs `call` on the current endpoint, moving on to the next while they are unreachable.
    // A call that may have reached etcd is tried again elsewhere only when `idempotent`.
    template <typename Call>
    void WithFailover(const char* what, bool idempotent, Call&& call);
    Endpoint& Current();
    void Told(bool reached);

    ClientOptions options_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::atomic<std::size_t> current_{0};
};

}  // namespace valskarn::server::etcd
