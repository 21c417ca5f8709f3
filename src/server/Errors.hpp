#pragma once
// The error a request ends with. The code travels on the wire; the message is for people.

#include <stdexcept>
#include <string>
#include <string_view>

namespace valskarn::server {

enum class ErrorCode {
    BadRequest,
    NotFound,
    Conflict,
    FailedPrecondition,
    PermissionDenied,
    Unauthenticated,
    TooLarge,
    UnknownFunction,
    Internal,
};

std::string_view ErrorCodeName(ErrorCode code);

class RequestError : public std::runtime_error {
public:
    RequestError(ErrorCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    ErrorCode Code() const { return code_; }

private:
    ErrorCode code_;
};

inline RequestError BadRequest(const std::string& message) {
    return {ErrorCode::BadRequest, message};
}

}  // namespace valskarn::server
