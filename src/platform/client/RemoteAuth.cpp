#include "platform/client/RemoteAuth.hpp"

#include "platform/client/Errors.hpp"

namespace valskarn::platform::client {

RemoteAuth::RemoteAuth(std::shared_ptr<Connection> connection,
                       std::vector<std::shared_ptr<Connection>> others,
                       std::shared_ptr<SessionToken> token, std::string credential)
    : connection_(std::move(connection)),
      others_(std::move(others)),
      token_(std::move(token)),
      credential_(std::move(credential)) {}

std::optional<User> RemoteAuth::CurrentUser() const {
    std::lock_guard lock(mutex_);
    return user_;
}

Task<User> RemoteAuth::SignInAnonymouslyAsync() {
    if (auto user = CurrentUser()) {
        return MakeCompletedTask(*user);
    }
    return SignIn(shared_from_this());
}

Task<User> RemoteAuth::SignIn(std::shared_ptr<RemoteAuth> self) {
    Value result;
    try {
        Object request;
        request["credential"] = self->credential_;
        result = co_await self->connection_->Request("auth.signIn", std::move(request));
    } catch (const ServiceError& error) {
        if (error.Code() == "terminated") {
            throw TaskCanceledError("Sign-in was cancelled: the client was shut down");
        }
        throw;
    }
    const auto& signedIn = result.as_object();
    User user{std::string(signedIn.at("userId").as_string())};
    const std::string token(signedIn.at("token").as_string());
    self->token_->Set(token);
    for (const auto& other : self->others_) {
        if (!other->IsConnected()) {
            continue;  // presents the token when it connects
        }
        try {
            Object request;
            request["token"] = token;
            co_await other->Request("auth.resume", std::move(request));
        } catch (const ServiceError& error) {
            if (error.Code() != "unavailable" && error.Code() != "terminated") {
                throw;
            }
        }
    }
    {
        std::lock_guard lock(self->mutex_);
        if (!self->user_) {
            self->user_ = user;
        }
        user = *self->user_;
    }
    co_return user;
}

}  // namespace valskarn::platform::client
