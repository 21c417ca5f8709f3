#include "server/etcd/EtcdWriteBudget.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Mutex.hpp"
#include "protocol/ServiceError.hpp"
#include "server/etcd/EtcdClient.hpp"
#include "server/etcd/Translated.hpp"

namespace valskarn::server::etcd {

namespace {

using protocol::ErrorCode;
using protocol::ServiceError;
using TimePoint = std::chrono::system_clock::time_point;

// A grant whose bucket keeps moving at other nodes gives up after this many tries.
constexpr int kGrantAttempts = 16;

std::int64_t Micros(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

TimePoint FromMicros(std::int64_t micros) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros)));
}

// How long an empty bucket takes to fill, in whole seconds (leases count in seconds).
std::chrono::seconds RefillTime(const rules::WriteBudgetLimits& limits) {
    const double seconds = std::ceil(limits.Burst / limits.PerSecond);
    return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(seconds, 1.0, 1e9)));
}

// etcd refuses a put on a lease it no longer knows.
bool LeaseIsGone(const EtcdError& error) {
    return std::string_view(error.what()).find("lease not found") != std::string_view::npos;
}

// The shared bucket as one node last read or wrote it.
struct SharedBucket {
    std::int64_t ModRevision = 0;  // 0: no key (a full bucket)
    double Tokens = 0;
    TimePoint Refilled;
};

class EtcdWriteBudget : public rules::WriteBudget {
public:
    EtcdWriteBudget(const EtcdStoreOptions& store, rules::WriteBudgetLimits limits, Clock now)
        : limits_(limits),
          now_(std::move(now)),
          lifetime_(store.BudgetGrantLifetime),
          client_({store.Endpoints, store.Timeout, store.Reach}),
          prefix_(store.Prefix + "b/"),
          refillTime_(RefillTime(limits)),
          // A grant of a small budget would leave the other nodes nothing to take.
          maxGrant_(std::clamp(std::floor(limits.Burst / 8), 1.0,
                               static_cast<double>(std::max(store.BudgetGrant, 1)))) {
        rules::CheckWriteBudgetLimits(limits_);
        if (store.BudgetGrant < 1 || lifetime_.count() <= 0) {
            throw std::invalid_argument(
                "A shared write budget needs grants of at least one write that last a while");
        }
    }

    bool TryTake(const std::string& userId) override {
        const auto now = now_();
        double want = 1;
        double giveBack = 0;
        std::optional<SharedBucket> known;
        {
            MutexLock lock(mutex_);
            auto& user = users_[userId];
            if (user.Granted >= 1 && now < user.Expires) {
                user.Granted -= 1;
                user.Spent += 1;
                return true;
            }
            if (now < user.RefusedUntil) {
                return false;  // the shared bucket cannot have a token yet, whatever others do
            }
            // What lapsed unspent goes back with this grant.
            giveBack = std::floor(std::max(user.Granted, 0.0));
            user.Granted = 0;
            want = NextGrant(user, now);
            known = user.Bucket;
            if (users_.size() >= sweepAt_) {
                ForgetIdleLocked(now);
            }
        }
        const auto taken = Take(userId, want, giveBack, known);
        MutexLock lock(mutex_);
        auto& user = users_[userId];
        user.Bucket = taken.Bucket;
        if (taken.Tokens < 1) {
            user.RefusedUntil = taken.Refusal;
            return false;
        }
        user.Granted += taken.Tokens - 1;
        user.Spent = 1;
        user.GrantedAt = now;
        user.Expires = now + lifetime_;
        return true;
    }

    void GiveBack(const std::string& userId) override {
        MutexLock lock(mutex_);
        if (auto found = users_.find(userId); found != users_.end()) {
            found->second.Granted += 1;
            found->second.Spent -= 1;
        }
    }

private:
    struct User {
        double Granted = 0;  // tokens of the current grant left to spend here
        int Spent = 0;       // of the current grant
        TimePoint GrantedAt;
        TimePoint Expires;  // when the current grant lapses (epoch: never granted)
        TimePoint RefusedUntil;
        std::optional<SharedBucket> Bucket;
    };

    struct Taken {
        double Tokens = 0;
        TimePoint Refusal;  // with none taken: until when this node refuses without asking
        SharedBucket Bucket;
    };

    // As many writes as the user made here in a grant's lifetime, judged by how fast they
    // spent the last grant: one for a user new here, the most for one who spent it at once.
    double NextGrant(const User& user, TimePoint now) const {
        if (user.Expires == TimePoint{}) {
            return 1;
        }
        const auto spending =
            std::chrono::duration<double>(std::min(now, user.Expires) - user.GrantedAt).count();
        const auto lifetime = std::chrono::duration<double>(lifetime_).count();
        const double rate = std::max(user.Spent, 0) / std::max(spending, 1e-3);
        return std::clamp(std::ceil(rate * lifetime), 1.0, maxGrant_);
    }

    SharedBucket Refilled(SharedBucket bucket, TimePoint now) const {
        if (bucket.ModRevision == 0) {
            bucket.Tokens = limits_.Burst;
        } else {
            // Another node's clock may be ahead: time never runs back, so nothing is drained.
            const auto elapsed =
                std::max(std::chrono::duration<double>(now - bucket.Refilled).count(), 0.0);
            bucket.Tokens = std::min(limits_.Burst, bucket.Tokens + elapsed * limits_.PerSecond);
        }
        bucket.Refilled = std::max(bucket.Refilled, now);
        return bucket;
    }

    std::optional<SharedBucket> BucketOf(const std::vector<KeyValue>& found) const {
        if (found.empty()) {
            return SharedBucket{};
        }
        boost::system::error_code error;
        const auto parsed = boost::json::parse(found.front().Value, error);
        const auto* object = error ? nullptr : parsed.if_object();
        const auto* tokens = object ? object->if_contains("tokens") : nullptr;
        const auto* at = object ? object->if_contains("at") : nullptr;
        if (tokens == nullptr || at == nullptr || !tokens->is_number() || !at->is_int64()) {
            // Not this code's: the bucket starts again full, over that key.
            return SharedBucket{found.front().ModRevision, limits_.Burst, {}};
        }
        return SharedBucket{found.front().ModRevision, tokens->to_number<double>(),
                            FromMicros(at->as_int64())};
    }

    // One compare-and-swap on the bucket as last known (a missing one at first); when another
    // node moved it on, the same transaction reads it and the next try starts from there.
    Taken Take(const std::string& userId, double want, double giveBack,
               std::optional<SharedBucket> known) {
        const auto key = prefix_ + userId;
        try {
            auto bucket = known.value_or(SharedBucket{});
            for (int attempt = 0; attempt < kGrantAttempts; ++attempt) {
                const auto now = now_();
                auto next = Refilled(bucket, now);
                next.Tokens = std::min(limits_.Burst, next.Tokens + giveBack);
                Taken taken;
                taken.Tokens = std::min(want, std::floor(next.Tokens));
                if (taken.Tokens < 1 && giveBack == 0) {
                    taken.Bucket = bucket;
                    // Refused here until the bucket holds a whole grant: a user over the
                    // budget gets writes back a grant at a time, at one request per grant.
                    taken.Refusal = now + std::chrono::duration_cast<TimePoint::duration>(
                                              std::chrono::duration<double>((want - next.Tokens) /
                                                                            limits_.PerSecond));
                    return taken;
                }
                taken.Tokens = std::max(taken.Tokens, 0.0);
                next.Tokens -= taken.Tokens;
                const boost::json::object value{{"tokens", next.Tokens},
                                                {"at", Micros(next.Refilled)}};
                const auto result = Swap(key, bucket.ModRevision, boost::json::serialize(value));
                if (result.Succeeded) {
                    next.ModRevision = result.Revision;
                    taken.Bucket = next;
                    if (taken.Tokens < 1) {
                        taken.Refusal = now;
                    }
                    return taken;
                }
                if (auto current = BucketOf(result.Found.empty() ? std::vector<KeyValue>{}
                                                                 : result.Found.front())) {
                    bucket = *current;
                }
            }
        } catch (const EtcdError& error) {
            ThrowAsServiceError(error, "shared store");
        }
        throw ServiceError(ErrorCode::Aborted,
                           "The write budget kept changing at other nodes; try again");
    }

    TxnResult Swap(const std::string& key, std::int64_t modRevision, const std::string& value) {
        const auto attempt = [&] {
            return client_.Txn(
                {{Compare::Target::ModRevision, Compare::Result::Equal, key, {}, modRevision}},
                {Operation::Put(key, value, CurrentLease())}, {Operation::Get(key)});
        };
        try {
            return attempt();
        } catch (const EtcdError& error) {
            if (!LeaseIsGone(error)) {
                throw;
            }
            // Revoked from outside, or etcd was away longer than the lease: a fresh one.
            MutexLock lock(leaseMutex_);
            lease_ = 0;
        }
        return attempt();
    }

    // Bucket keys share a lease granted now and then; each lease outlives a full refill from
    // the last put made on it, so a key never goes while its bucket is short of full. Leases
    // run on etcd's time, so their age is taken on a steady clock, not the budget's.
    std::int64_t CurrentLease() {
        const auto now = std::chrono::steady_clock::now();
        MutexLock lock(leaseMutex_);
        if (lease_ == 0 || now - leaseGranted_ >= refillTime_) {
            lease_ = client_.GrantLease(2 * refillTime_ + std::chrono::seconds(2));
            leaseGranted_ = now;
        }
        return lease_;
    }

    // Users whose grant lapsed and whose bucket is full again by now cost nothing to forget.
    void ForgetIdleLocked(TimePoint now) REQUIRES(mutex_) {
        for (auto it = users_.begin(); it != users_.end();) {
            const auto& user = it->second;
            const bool idle = now >= user.Expires + refillTime_ && now >= user.RefusedUntil;
            it = idle ? users_.erase(it) : std::next(it);
        }
        sweepAt_ = std::max<std::size_t>(1024, users_.size() * 2);
    }

    rules::WriteBudgetLimits limits_;
    Clock now_;
    const std::chrono::milliseconds lifetime_;
    Client client_;
    const std::string prefix_;
    const std::chrono::seconds refillTime_;
    const double maxGrant_;

    Mutex mutex_;
    std::unordered_map<std::string, User> users_ GUARDED_BY(mutex_);
    std::size_t sweepAt_ GUARDED_BY(mutex_) = 1024;
    Mutex leaseMutex_;
    std::int64_t lease_ GUARDED_BY(leaseMutex_) = 0;
    std::chrono::steady_clock::time_point leaseGranted_ GUARDED_BY(leaseMutex_);
};

}  // namespace

std::unique_ptr<rules::WriteBudget> MakeEtcdWriteBudget(const EtcdStoreOptions& store,
                                                        rules::WriteBudgetLimits limits,
                                                        rules::WriteBudget::Clock now) {
    return std::make_unique<EtcdWriteBudget>(store, limits, std::move(now));
}

}  // namespace valskarn::server::etcd
