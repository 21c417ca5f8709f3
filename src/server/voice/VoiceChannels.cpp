/*
 * Keeps the membership of voice channels in one process's memory, as a map from channel name to
 * members by id. The relay reports joins and leaves, Members copies the list out under the same
 * mutex, and a claim simply hands the asking relay its own address back.
 */
#include "server/voice/VoiceChannels.hpp"

#include "core/Mutex.hpp"

namespace valskarn::server::voice {

namespace {

class LocalVoiceChannels : public VoiceChannelDirectory {
public:
    bool Shared() const override { return false; }
    std::string Claim(const std::string&, const std::string& relay) override { return relay; }
    void Opened(const std::string&, const std::string&) override {}
    void Closed(const std::string&) override {}

    void Joined(const std::string& channel, const std::string& memberId,
                const VoiceChannelMember& member) override {
        MutexLock lock(mutex_);
        // Assignment lets a repeated Joined with the same id replace the entry, which is how a
        // changed mute arrives.
        members_[channel][memberId] = member;
    }
    void Left(const std::string& channel, const std::string& memberId) override {
        MutexLock lock(mutex_);
        const auto found = members_.find(channel);
        if (found == members_.end()) {
            return;
        }
        found->second.erase(memberId);
        // Dropping the emptied inner map keeps the outer one from growing with old channel names.
        if (found->second.empty()) {
            members_.erase(found);
        }
    }
    std::vector<VoiceChannelMember> Members(const std::string& channel) override {
        MutexLock lock(mutex_);
        std::vector<VoiceChannelMember> members;
        if (const auto found = members_.find(channel); found != members_.end()) {
            for (const auto& [id, member] : found->second) {
                members.push_back(member);
            }
        }
        return members;
    }
    // Nothing else can take a channel from the only relay.
    void OnLost(LostHandler) override {}

private:
    Mutex mutex_;
    std::map<std::string, std::map<std::string, VoiceChannelMember>> members_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<VoiceChannelDirectory> MakeLocalVoiceChannels() {
    return std::make_shared<LocalVoiceChannels>();
}

}  // namespace valskarn::server::voice
