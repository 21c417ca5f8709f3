#include "voice/VoiceTokenSource.hpp"

#include "platform/CloudFunctions.hpp"
#include "voice/client/RelayConnection.hpp"

namespace valskarn::voice {

namespace {

Task<VoiceToken> Ask(std::shared_ptr<platform::CloudFunctions> functions,
                     VoiceTokenRequest request) {
    platform::Object arguments;
    arguments["kind"] = request.What == VoiceTokenRequest::Kind::Login ? "login" : "channel";
    if (request.What == VoiceTokenRequest::Kind::Channel) {
        arguments["channel"] = request.Channel;
    }
    const auto name = std::string("voiceToken");
    const auto data = co_await functions->CallAsync(name, std::move(arguments));
    const auto* object = data.if_object();
    const auto* token = object ? object->if_contains("token") : nullptr;
    if (token == nullptr || !token->is_string()) {
        throw protocol::ServiceError(protocol::ErrorCode::Internal,
                                     "The server's voice token answer holds no token");
    }
    const auto* relay = object->if_contains("relay");
    co_return VoiceToken{std::string(token->get_string()), relay != nullptr && relay->is_string()
                                                               ? std::string(relay->get_string())
                                                               : std::string()};
}

}  // namespace

VoiceTokenSource ServerTokenSource(std::shared_ptr<platform::CloudFunctions> functions) {
    return [functions = std::move(functions)](VoiceTokenRequest request) {
        return Ask(functions, std::move(request));
    };
}

}  // namespace valskarn::voice
