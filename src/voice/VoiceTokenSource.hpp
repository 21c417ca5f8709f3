#pragma once
// Where the voice manager gets its tokens: the server mints them for the signed-in player
// (the "voiceToken" function), so no signing key ever sits in the app.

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

using VoiceTokenSource = std::function<Task<std::string>(VoiceTokenRequest request)>;

// Asks the server's "voiceToken" function through the device's cloud functions.
VoiceTokenSource ServerTokenSource(std::shared_ptr<platform::CloudFunctions> functions);

}  // namespace valskarn::voice
