/*
 * Builds the token source that asks the server for voice tokens. Each call of the source starts
 * one cloud function call, whose decoded answer becomes a VoiceToken.
 */
#include "voice/VoiceTokenSource.hpp"

#include "platform/CloudFunctions.hpp"
#include "protocol/Functions.hpp"
#include "voice/client/RelayConnection.hpp"

namespace valskarn::voice {

namespace {

Task<VoiceToken> Ask(std::shared_ptr<platform::CloudFunctions> functions,
                     VoiceTokenRequest request) {
    using Function = protocol::fn::VoiceToken;
    Function::Arguments arguments;
    // A login request leaves the arguments at their defaults, so its Channel is not sent.
    if (request.What == VoiceTokenRequest::Kind::Channel) {
        arguments = {Function::Arguments::Kind::Channel, request.Channel};
    }
    auto encoded = arguments.Encode();
    const auto data =
        co_await functions->CallAsync(std::string(Function::Name), std::move(encoded));
    Function::Result answer;
    try {
        // Only the decoding sits in the try block: an error from the call itself reaches the
        // caller unchanged.
        answer = Function::Result::Decode(data);
    } catch (const protocol::ServiceError&) {
        throw protocol::ServiceError(protocol::ErrorCode::Internal,
                                     "The server's voice token answer holds no token");
    }
    co_return VoiceToken{std::move(answer.Token), answer.Relay.value_or(std::string())};
}

}  // namespace

VoiceTokenSource ServerTokenSource(std::shared_ptr<platform::CloudFunctions> functions) {
    return [functions = std::move(functions)](VoiceTokenRequest request) {
        // Ask takes both values as its own parameters, so the coroutine does not depend on this
        // lambda staying alive.
        return Ask(functions, std::move(request));
    };
}

}  // namespace valskarn::voice
