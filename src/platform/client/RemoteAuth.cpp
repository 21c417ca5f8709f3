/*
 * Signs the device in with its credential over one connection, puts the returned token in the
 * shared SessionToken and sends it to the other connections that are up. The user is then kept
 * under the mutex, so later calls answer from memory. The sign-in is a static coroutine holding a
 * shared_ptr to the object, which therefore lives through the awaits even if the caller drops it.
 */
#include "platform/client/RemoteAuth.hpp"

#include "protocol/Messages.hpp"

namespace valskarn::platform::client {

RemoteAuth::RemoteAuth(std::shared_ptr<Connection> connection,
                       std::vector<std::shared_ptr<Connection>> others,
                       std::shared_ptr<SessionToken> token, std::string credential)
    : connection_(std::move(connection)),
      others_(std::move(others)),
      token_(std::move(token)),
      credential_(std::move(credential)) {}

std::optional<User> RemoteAuth::CurrentUser() const {
    MutexLock lock(mutex_);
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
        // Messages are named locals here: a temporary in a co_await expression is destroyed
        // twice by some compilers.
        const protocol::SignIn request{self->credential_};
        result = co_await self->connection_->Send(request);
    } catch (const protocol::ServiceError& error) {
        if (error.Code() == protocol::ErrorCode::Terminated) {
            throw TaskCanceledError("Sign-in was cancelled: the client was shut down");
        }
        throw;
    }
    auto signedIn = protocol::SignInResult::Decode(protocol::AsMap(result, "The sign-in's result"));
    User user{std::move(signedIn.UserId)};
    const std::string token = std::move(signedIn.Token);
    // Set before the loop, because a connection skipped below as down relies on finding the token
    // here when it comes up.
    self->token_->Set(token);
    for (const auto& other : self->others_) {
        if (!other->IsConnected()) {
            continue;  // presents the token when it connects
        }
        try {
            const protocol::Resume resume{token};
            co_await other->Send(resume);
        } catch (const protocol::ServiceError& error) {
            // Only a connection that went away meanwhile; it presents the token on reconnect.
            if (error.Code() != protocol::ErrorCode::Unavailable &&
                error.Code() != protocol::ErrorCode::Terminated) {
                throw;
            }
        }
    }
    {
        MutexLock lock(self->mutex_);
        // Two overlapping sign-ins can both get here, since no lock is held across the request.
        // The first to arrive sets the user and the later one returns that same user.
        if (!self->user_) {
            self->user_ = user;
        }
        user = *self->user_;
    }
    co_return user;
}

}  // namespace valskarn::platform::client
