#pragma once
// AnonymousAuth over a protocol connection: the installation credential gives the same user id
// on every sign-in; the session token it returns is shared with the device's other connections.

#include <memory>
#include <vector>

#include "core/Mutex.hpp"
#include "platform/AnonymousAuth.hpp"
#include "platform/client/Connection.hpp"

namespace valskarn::platform::client {

class RemoteAuth : public AnonymousAuth, public std::enable_shared_from_this<RemoteAuth> {
public:
    RemoteAuth(std::shared_ptr<Connection> connection,
               std::vector<std::shared_ptr<Connection>> others, std::shared_ptr<SessionToken> token,
               std::string credential);

    std::optional<User> CurrentUser() const override;
    Task<User> SignInAnonymouslyAsync() override;

private:
    static Task<User> SignIn(std::shared_ptr<RemoteAuth> self);

    std::shared_ptr<Connection> connection_;
    std::vector<std::shared_ptr<Connection>> others_;
    std::shared_ptr<SessionToken> token_;
    const std::string credential_;  // secret: never logged
    mutable Mutex mutex_;
    std::optional<User> user_ GUARDED_BY(mutex_);
};

}  // namespace valskarn::platform::client
