/*
 * Keeps a node's voice channel claims and members in local maps and mirrors them to etcd on one
 * lease. Claim and Members talk to etcd on the caller's thread and turn its errors into
 * ServiceError, while Opened, Closed, Joined and Left only change the maps under mutex_. A worker
 * loop renews the lease, then publishes what the maps mark as unconfirmed, unpublished or removed;
 * marks still set after a failure are picked up by a later pass. A lease that ran out clears the
 * marks, so everything is written again. Claims found with another relay are dropped and reported
 * to the OnLost handler.
 */
#include "server/etcd/EtcdVoiceChannels.hpp"

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/Mutex.hpp"
#include "protocol/ServiceError.hpp"
#include "server/etcd/EtcdClient.hpp"

namespace valskarn::server::etcd {

namespace {

using protocol::ErrorCode;
using protocol::ServiceError;
using voice::VoiceChannelMember;
using SteadyClock = std::chrono::steady_clock;

// How often the thread looks for idle claims and retries what failed.
constexpr std::chrono::seconds kSweepInterval{1};
// A claim that keeps changing hands while it is taken gives up after this many tries.
constexpr int kClaimAttempts = 4;

// The field names and types must stay in step with MemberOf, which drops a member when one of the
// four is absent or of another type.
std::string MemberJson(const VoiceChannelMember& member) {
    return boost::json::serialize(boost::json::object{{"userId", member.UserId},
                                                      {"name", member.Name},
                                                      {"relay", member.Relay},
                                                      {"muted", member.Muted}});
}

// Values under the prefix that this code did not write read as nothing.
std::optional<VoiceChannelMember> MemberOf(const std::string& text) {
    boost::system::error_code error;
    // With an error code the parser reports malformed text instead of throwing, so one bad value
    // cannot fail the whole Members call.
    const auto parsed = boost::json::parse(text, error);
    if (error || !parsed.is_object()) {
        return std::nullopt;
    }
    const auto& object = parsed.get_object();
    const auto text_of = [&](std::string_view name) -> std::optional<std::string> {
        const auto* value = object.if_contains(name);
        if (value == nullptr || !value->is_string()) {
            return std::nullopt;
        }
        return std::string(value->get_string());
    };
    const auto userId = text_of("userId");
    const auto name = text_of("name");
    const auto relay = text_of("relay");
    const auto* muted = object.if_contains("muted");
    if (!userId || !name || !relay || muted == nullptr || !muted->is_bool()) {
        return std::nullopt;
    }
    return VoiceChannelMember{*userId, *name, *relay, muted->get_bool()};
}

// An outage stays distinguishable for the caller as Unavailable; every other etcd failure becomes
// Internal.
ServiceError Translated(const EtcdError& error) {
    return {error.Unavailable() ? ErrorCode::Unavailable : ErrorCode::Internal,
            std::string("The voice channels cannot be looked up: ") + error.what()};
}

class EtcdVoiceChannels : public voice::VoiceChannelDirectory {
public:
    explicit EtcdVoiceChannels(EtcdVoiceOptions options)
        : options_(std::move(options)),
          client_(ClientOptions{options_.Endpoints, options_.Timeout, options_.Reach}),
          claims_(options_.Prefix + "voice/c/"),
          members_(options_.Prefix + "voice/m/") {
        // Checked before the thread starts: an exception leaving the constructor with a running
        // thread would terminate the process.
        if (options_.LeaseTtl < std::chrono::seconds(2)) {
            throw std::invalid_argument("The voice channels' lease must live at least 2 s");
        }
        worker_ = std::thread([this] { Run(); });
    }

    ~EtcdVoiceChannels() override {
        {
            MutexLock lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // Joined before the lease is read, so the worker can neither grant a new lease nor put
        // keys on this one after it is revoked.
        worker_.join();
        // Going away cleanly: the claims and members go now, not when the lease runs out.
        if (const auto lease = lease_.load(); lease != 0) {
            try {
                client_.RevokeLease(lease);
            } catch (const EtcdError& error) {
                Fault(std::string("Revoking the voice lease failed (it runs out by itself): ") +
                      error.what());
            }
        }
    }

    bool Shared() const override { return true; }

    std::string Claim(const std::string& channel, const std::string& relay) override {
        {
            MutexLock lock(mutex_);
            const auto found = channels_.find(channel);
            // A claim already confirmed for this relay is answered without asking etcd. Touching
            // IdleSince restarts the idle period, so the claim is not released just after it was
            // handed out.
            if (found != channels_.end() && found->second.Confirmed &&
                found->second.Relay == relay) {
                found->second.IdleSince = SteadyClock::now();
                return relay;
            }
        }
        std::string holder;
        try {
            holder = TakeOrRead(channel, relay);
        } catch (const EtcdError& error) {
            throw Translated(error);
        }
        // Only a claim won for this relay is remembered; when another relay holds the channel, its
        // address is returned and no local state changes. A new entry starts with Open false, so
        // it is released after IdleClaimLifetime unless Opened follows.
        if (holder == relay) {
            MutexLock lock(mutex_);
            auto& state = channels_[channel];
            state.Relay = relay;
            state.Confirmed = true;
            state.IdleSince = SteadyClock::now();
        }
        return holder;
    }

    void Opened(const std::string& channel, const std::string& relay) override {
        {
            MutexLock lock(mutex_);
            auto& state = channels_[channel];
            state.Open = true;
            // After a Claim for the same relay the entry is already confirmed and the worker has
            // nothing to do. A new entry, or one for another relay, is left unconfirmed so that
            // Publish takes the claim.
            if (state.Relay != relay) {
                state.Relay = relay;
                state.Confirmed = false;
            }
        }
        changed_.notify_all();
    }

    // The claim is kept for now, so reopening soon needs no new one. The worker is not woken,
    // since its regular sweep finds the entry once it has been idle long enough.
    void Closed(const std::string& channel) override {
        MutexLock lock(mutex_);
        const auto found = channels_.find(channel);
        if (found != channels_.end()) {
            found->second.Open = false;
            found->second.IdleSince = SteadyClock::now();
        }
    }

    void Joined(const std::string& channel, const std::string& memberId,
                const VoiceChannelMember& member) override {
        {
            MutexLock lock(mutex_);
            const auto key = members_ + channel + "/" + memberId;
            // A key is in memberValues_ or in removals_, not in both: Joined cancels a pending
            // removal and Left cancels a pending put. The last call therefore decides what the
            // worker does.
            removals_.erase(key);
            auto& published = memberValues_[key];
            published.Value = MemberJson(member);
            published.Published = false;
        }
        changed_.notify_all();
    }

    void Left(const std::string& channel, const std::string& memberId) override {
        {
            MutexLock lock(mutex_);
            const auto key = members_ + channel + "/" + memberId;
            memberValues_.erase(key);
            removals_.insert(key);
        }
        changed_.notify_all();
    }

    std::vector<VoiceChannelMember> Members(const std::string& channel) override {
        // The closing slash keeps channels apart: "valskarn/voice/m/r1/" does not match a member
        // of channel r10. Members of all nodes are read from etcd, so one that joined here shows
        // up only after the worker has put it.
        const auto prefix = members_ + channel + "/";
        RangeResult found;
        try {
            found = client_.Range(prefix, PrefixEnd(prefix));
        } catch (const EtcdError& error) {
            throw Translated(error);
        }
        std::vector<VoiceChannelMember> members;
        for (const auto& kv : found.Kvs) {
            if (auto member = MemberOf(kv.Value)) {
                members.push_back(std::move(*member));
            }
        }
        return members;
    }

    // Must not be called from inside the handler, which runs with handlerMutex_ held.
    void OnLost(LostHandler handler) override {
        MutexLock lock(handlerMutex_);
        lost_ = std::move(handler);
    }

private:
    struct ChannelState {
        std::string Relay;
        bool Open = false;
        bool Confirmed = false;  // etcd holds the claim for Relay on the current lease
        SteadyClock::time_point IdleSince = SteadyClock::now();
    };
    // Published means that Value is in etcd on the current lease; a new value or a lost lease
    // clears it.
    struct MemberValue {
        std::string Value;
        bool Published = false;
    };

    // Called without mutex_ held, on the worker thread or from the destructor.
    void Fault(const std::string& what) const {
        if (options_.OnFault) {
            options_.OnFault(what);
        }
    }

    // The node's lease, granted on first use and again after it ran out.
    std::int64_t Lease() {
        // Claim's callers and the worker can both get here. Holding the lock across the grant
        // makes the second wait and reuse the first one's lease, so the node does not end up with
        // two.
        MutexLock lock(leaseMutex_);
        auto lease = lease_.load();
        if (lease == 0) {
            lease = client_.GrantLease(options_.LeaseTtl);
            lease_ = lease;
        }
        return lease;
    }

    // Claims the channel for `relay` unless another relay holds it; returns the holder.
    std::string TakeOrRead(const std::string& channel, const std::string& relay) {
        const auto key = claims_ + channel;
        for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
            const auto lease = Lease();
            // In etcd a key that does not exist has create revision 0, so the put happens only
            // when the channel is unclaimed. Otherwise the same transaction reads the current
            // holder.
            const auto taken = client_.Txn(
                {Compare{Compare::Target::CreateRevision, Compare::Result::Equal, key, {}, 0, {}}},
                {Operation::Put(key, relay, lease)}, {Operation::Get(key)});
            if (taken.Succeeded) {
                return relay;
            }
            if (taken.Found.empty() || taken.Found[0].empty()) {
                continue;  // its holder's lease ended meanwhile
            }
            const auto& held = taken.Found[0][0];
            // Another relay's claim is reported as it is, and our own on the current lease needs
            // no change. If we hold the key on lease 7 while the current lease is 9, the code goes
            // on to move it. Comparing the revision just read makes that move fail if the key
            // changed in between, and the loop starts over.
            if (held.Value != relay || held.Lease == lease) {
                return held.Value;
            }
            // Ours, on a lease of an earlier run of this relay that has not run out yet: move
            // it to the current lease, or it would go when that one does.
            const auto moved = client_.Txn({Compare{Compare::Target::ModRevision,
                                                    Compare::Result::Equal,
                                                    key,
                                                    {},
                                                    held.ModRevision,
                                                    {}}},
                                           {Operation::Put(key, relay, lease)});
            if (moved.Succeeded) {
                return relay;
            }
        }
        // Thrown as an EtcdError so that it takes the usual paths: Claim translates it, and the
        // worker reports it and retries.
        throw EtcdError("The claim of voice channel " + channel + " kept changing hands", true);
    }

    void Run() {
        // With the default 10 s lease this is 3 s in whole seconds, which leaves room for further
        // tries before the lease runs out.
        auto nextRenewal = SteadyClock::now() + options_.LeaseTtl / 3;
        MutexLock lock(mutex_);
        while (!stopping_) {
            // Wakes for new work, for the next renewal or after a sweep interval, whichever comes
            // first. Publish runs after a plain timeout too, which is how idle claims get
            // released.
            changed_.wait_until(lock.Native(),
                                std::min(nextRenewal, SteadyClock::now() + kSweepInterval),
                                [this]() REQUIRES(mutex_) { return stopping_ || HasWorkLocked(); });
            if (stopping_) {
                return;
            }
            // Renew and Publish lock mutex_ themselves and wait on etcd, so it must be free here.
            lock.Unlock();
            try {
                // Renewal comes first, so a lost lease is noticed before Publish writes with it.
                // If Renew throws, nextRenewal stays in the past and the next pass tries again.
                if (SteadyClock::now() >= nextRenewal) {
                    Renew();
                    nextRenewal = SteadyClock::now() + options_.LeaseTtl / 3;
                }
                Publish();
            } catch (const EtcdError& error) {
                Fault(std::string("Publishing the voice channels failed: ") + error.what());
                // Tried again on the next sweep; a burst of failures must not spin.
                lock.Lock();
                // Waits on stopping_ alone: the failed work is still pending, so HasWorkLocked
                // would end the wait at once.
                changed_.wait_for(lock.Native(), kSweepInterval,
                                  [this]() REQUIRES(mutex_) { return stopping_; });
                continue;
            }
            lock.Lock();
        }
    }

    bool HasWorkLocked() const REQUIRES(mutex_) {
        for (const auto& [key, member] : memberValues_) {
            if (!member.Published) {
                return true;
            }
        }
        for (const auto& [name, state] : channels_) {
            if (state.Open && !state.Confirmed) {
                return true;
            }
        }
        return !removals_.empty();
    }

    // When the lease has run out (this node could not renew it in time), everything is
    // published again on a new one.
    void Renew() {
        const auto lease = lease_.load();
        // A non-empty answer from KeepAlive is taken to mean that the lease is gone. With lease 0
        // nothing has been granted yet, so there is nothing to renew.
        if (lease == 0 || client_.KeepAlive({lease}).empty()) {
            return;
        }
        {
            MutexLock leaseLock(leaseMutex_);
            if (lease_ == lease) {
                lease_ = 0;
            }
        }
        MutexLock lock(mutex_);
        // Clearing the marks is enough: the Publish that follows in the same pass finds them and
        // gets a new lease through Lease().
        for (auto& [name, state] : channels_) {
            state.Confirmed = false;
        }
        for (auto& [key, member] : memberValues_) {
            member.Published = false;
        }
    }

    void Publish() {
        std::vector<std::pair<std::string, std::string>> toClaim;  // channel, relay
        std::vector<std::pair<std::string, std::string>> toRelease;
        std::vector<std::pair<std::string, std::string>> toPut;  // key, value
        std::vector<std::string> toDelete;
        {
            // The work is copied out under the lock and done without it, so the maps may change
            // meanwhile. Each result below is checked against the current state before it is
            // recorded.
            MutexLock lock(mutex_);
            const auto now = SteadyClock::now();
            for (auto it = channels_.begin(); it != channels_.end();) {
                // With the default of 120 s, a channel closed at second 0 is released by the first
                // sweep after second 120. An open channel is not idle, however old its IdleSince.
                const bool idle =
                    !it->second.Open && now - it->second.IdleSince > options_.IdleClaimLifetime;
                if (idle) {
                    if (it->second.Confirmed) {
                        toRelease.emplace_back(it->first, it->second.Relay);
                    }
                    it = channels_.erase(it);
                    continue;
                }
                if (it->second.Open && !it->second.Confirmed) {
                    toClaim.emplace_back(it->first, it->second.Relay);
                }
                ++it;
            }
            for (const auto& [key, member] : memberValues_) {
                if (!member.Published) {
                    toPut.emplace_back(key, member.Value);
                }
            }
            toDelete.assign(removals_.begin(), removals_.end());
        }
        for (const auto& [channel, relay] : toRelease) {
            const auto key = claims_ + channel;
            // Only our own claim: another node may hold the key by now.
            client_.Txn(
                {Compare{Compare::Target::Value, Compare::Result::Equal, key, {}, 0, relay}},
                {Operation::Delete(key)});
        }
        std::vector<std::string> lost;
        for (const auto& [channel, relay] : toClaim) {
            const auto holder = TakeOrRead(channel, relay);
            MutexLock lock(mutex_);
            const auto found = channels_.find(channel);
            // The entry was dropped or moved to another relay during the call, so this answer no
            // longer applies to it.
            if (found == channels_.end() || found->second.Relay != relay) {
                continue;
            }
            if (holder == relay) {
                found->second.Confirmed = true;
            } else {
                channels_.erase(found);
                lost.push_back(channel);
            }
        }
        for (const auto& key : toDelete) {
            // A transaction without conditions always runs its operations. The key leaves
            // removals_ only afterwards, so a failed delete is still queued for the next pass.
            client_.Txn({}, {Operation::Delete(key)});
            MutexLock lock(mutex_);
            removals_.erase(key);
        }
        for (const auto& [key, value] : toPut) {
            client_.Txn({}, {Operation::Put(key, value, Lease())});
            MutexLock lock(mutex_);
            const auto found = memberValues_.find(key);
            // If Joined stored a newer value during the put, say muted turned from false to true,
            // the entry stays unpublished and the next pass writes the new one. If the member
            // left, the removal queued by Left deletes the key then.
            if (found != memberValues_.end() && found->second.Value == value) {
                found->second.Published = true;
            }
        }
        // Held while the handler runs: once OnLost(nullptr) returns, no call is under way.
        MutexLock lock(handlerMutex_);
        // mutex_ is not held here, so the handler may call methods such as Closed or Left on this
        // directory.
        for (const auto& channel : lost) {
            if (lost_) {
                lost_(channel);
            }
        }
    }

    // Declared first because client_, claims_ and members_ are built from it.
    const EtcdVoiceOptions options_;
    Client client_;
    const std::string claims_;
    const std::string members_;

    Mutex leaseMutex_;  // held while a lease is granted
    // 0 means no lease. It is atomic so that Renew and the destructor can read it without taking
    // leaseMutex_.
    std::atomic<std::int64_t> lease_{0};

    Mutex mutex_;  // never held across a call to etcd
    std::condition_variable changed_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::map<std::string, ChannelState> channels_ GUARDED_BY(mutex_);
    std::map<std::string, MemberValue> memberValues_ GUARDED_BY(mutex_);
    std::set<std::string> removals_ GUARDED_BY(mutex_);
    Mutex handlerMutex_;
    LostHandler lost_ GUARDED_BY(handlerMutex_);
    std::thread worker_;
};

}  // namespace

// Passes on the constructor's std::invalid_argument for a lease under 2 s. Releasing the last
// reference joins the worker, so it may wait for an etcd call in progress.
std::shared_ptr<voice::VoiceChannelDirectory> MakeEtcdVoiceChannels(EtcdVoiceOptions options) {
    return std::make_shared<EtcdVoiceChannels>(std::move(options));
}

}  // namespace valskarn::server::etcd
