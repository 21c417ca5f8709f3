#pragma once
// The one error a request to the hosted services ends with, on both ends of the wire: the
// server's rules, stores and functions throw it, the session sends its code and message, and
// the client fails the request's task with it again. It lives in the protocol library because
// its codes are protocol words: the server, the client and the platform interfaces above them
// all sit on this library, and none of them has to know another's error types.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace valskarn::protocol {

// The codes as they travel. Unavailable, Terminated and Aborted are made by the client itself
// and never sent by a server.
enum class ErrorCode {
    BadRequest,
    NotFound,
    Conflict,
    FailedPrecondition,
    PermissionDenied,
    Unauthenticated,
    TooLarge,
    UnknownFunction,
    ResourceExhausted,
    Internal,
    Unavailable,
    Terminated,
    Aborted,
};

// What the caller should do next about an error.
enum class NextStep {
    Retry,        // the same request may succeed later unchanged (lost a race, gave up on one)
    Refused,      // the request was understood and refused as it stands: change something first
    NotFound,     // what it names is not there
    Unavailable,  // the service cannot be reached, or failed: try again when it is back
    Invalid,      // the request is malformed: a fault of the caller, retrying cannot help
};

std::string_view ErrorCodeName(ErrorCode code);
// The code named `name`; none for a name this version does not know.
std::optional<ErrorCode> ErrorCodeNamed(std::string_view name);
NextStep NextStepOf(ErrorCode code);

class ServiceError : public std::runtime_error {
public:
    ServiceError(ErrorCode code, const std::string& message, bool mayHaveApplied = false)
        : std::runtime_error(message), code_(code), mayHaveApplied_(mayHaveApplied) {}

    ErrorCode Code() const { return code_; }
    std::string_view CodeName() const { return ErrorCodeName(code_); }
    NextStep Next() const { return NextStepOf(code_); }
    // The request went out and its connection was lost before the answer came: the server may
    // have applied it, so a write must be checked (read back) before it is made again. Only the
    // client sets it; a server that cannot tell (its store did not confirm a commit) says so in
    // the message of its "unavailable".
    bool MayHaveApplied() const { return mayHaveApplied_; }

private:
    ErrorCode code_;
    bool mayHaveApplied_;
};

inline ServiceError BadRequest(const std::string& message) {
    return {ErrorCode::BadRequest, message};
}

}  // namespace valskarn::protocol
