#pragma once
// Anonymous sign-in: an installation gets one user id and keeps it.

#include <optional>
#include <string>

#include "core/Task.hpp"

namespace valskarn::platform {

struct User {
    std::string UserId;
};

class AnonymousAuth {
public:
    virtual ~AnonymousAuth() = default;
    // The signed-in user, or none.
    virtual std::optional<User> CurrentUser() const = 0;
    // Succeeds with the user, fails, or is cancelled. Signing in again keeps the same id.
    virtual Task<User> SignInAnonymouslyAsync() = 0;
};

}  // namespace valskarn::platform
