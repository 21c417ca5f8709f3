#pragma once
// Where the voice manager gets its tokens: the server mints them for the signed-in player
// (protocol::fn::VoiceToken), so no signing key ever sits in the app.

#include <functional>
#include <memory>
#include <string>

#include "core/Task.hpp"

namespace valskarn::platform {
class CloudFunctions;
}

namespace valskarn::voice {

struct VoiceTokenRequest {
    enum class Kind { Login, Channel };
    Kind What = Kind::Login;
    std::string Channel;  // Channel tokens: the room id
};

struct VoiceToken {
    std::string Token;
    // The relay ("host:port") to use it at: with several server nodes, the one hosting the
    // channel. Empty: the relay of the voice settings.
    std::string Relay;
};

using VoiceTokenSource = std::function<Task<VoiceToken>(VoiceTokenRequest request)>;

// Asks the server for tokens through the device's cloud functions.
VoiceTokenSource ServerTokenSource(std::shared_ptr<platform::CloudFunctions> functions);

}  // namespace valskarn::voice
