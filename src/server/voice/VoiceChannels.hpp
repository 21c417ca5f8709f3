#pragma once
// Where each room's voice channel is hosted and who is in it. On one node every channel is the
// local relay's; with several nodes (EtcdVoiceChannels) the node that first needs a channel
// claims it for its relay, and every other node sends that channel's members there, so that a
// room has one channel over the whole cluster.
//
// The relay calls Claim from control requests (it may wait on the network) and the other
// members while it holds its own locks: those only record what to publish and never wait.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace valskarn::server::voice {

struct VoiceChannelMember {
    std::string UserId;
    std::string Name;
    std::string Relay;  // the address of the relay the member is connected to
    bool Muted = false;

    bool operator==(const VoiceChannelMember&) const = default;
};

class VoiceChannelDirectory {
public:
    virtual ~VoiceChannelDirectory() = default;

    // Whether other nodes' relays share the channels. Only then are clients told which relay
    // to use: one node's own relay is wherever its clients were configured to find it.
    virtual bool Shared() const = 0;

    // The relay ("host:port") hosting `channel`: `relay` itself when no live relay held it (it
    // is claimed for `relay` then) or when it holds it already. Throws a ServiceError
    // ("unavailable") when the directory cannot be reached.
    virtual std::string Claim(const std::string& channel, const std::string& relay) = 0;
    // The relay `relay` has opened or closed its channel of that name. An open channel's claim
    // is kept (and taken again when this node had lost it); a closed one's is kept a while, so
    // that members coming back find the same relay.
    virtual void Opened(const std::string& channel, const std::string& relay) = 0;
    virtual void Closed(const std::string& channel) = 0;

    // A member of a channel of this relay, by an id unique on this relay; Joined again with
    // the same id updates it (its mute).
    virtual void Joined(const std::string& channel, const std::string& memberId,
                        const VoiceChannelMember& member) = 0;
    virtual void Left(const std::string& channel, const std::string& memberId) = 0;
    // Everyone in `channel`, whichever relay they are on.
    virtual std::vector<VoiceChannelMember> Members(const std::string& channel) = 0;

    // Told (on the directory's own thread) when this relay lost a channel it had opened to
    // another relay, which happens only when this node could not renew its claims in time;
    // the relay closes its copy so that its members join the other one.
    using LostHandler = std::function<void(const std::string& channel)>;
    virtual void OnLost(LostHandler handler) = 0;
};

// One node: every channel is the local relay's, and its members are the relay's own.
std::shared_ptr<VoiceChannelDirectory> MakeLocalVoiceChannels();

}  // namespace valskarn::server::voice
