/*
 * Translates error codes to and from their wire names and sorts them into next steps. Both lookups
 * walk one table, so a listed code and its name convert back to each other. They differ when
 * nothing matches: an unlisted code is named "internal", while an unlisted name gives no code.
 */
#include "protocol/ServiceError.hpp"

#include <array>
#include <utility>

namespace valskarn::protocol {

namespace {

// The row count is part of the type, so a new code needs its row here and a larger number. An
// extra row fails to compile.
constexpr std::array<std::pair<ErrorCode, std::string_view>, 13> kNames{{
    {ErrorCode::BadRequest, "bad-request"},
    {ErrorCode::NotFound, "not-found"},
    {ErrorCode::Conflict, "conflict"},
    {ErrorCode::FailedPrecondition, "failed-precondition"},
    {ErrorCode::PermissionDenied, "permission-denied"},
    {ErrorCode::Unauthenticated, "unauthenticated"},
    {ErrorCode::TooLarge, "too-large"},
    {ErrorCode::UnknownFunction, "unknown-function"},
    {ErrorCode::ResourceExhausted, "resource-exhausted"},
    {ErrorCode::Internal, "internal"},
    {ErrorCode::Unavailable, "unavailable"},
    {ErrorCode::Terminated, "terminated"},
    {ErrorCode::Aborted, "aborted"},
}};

}  // namespace

std::string_view ErrorCodeName(ErrorCode code) {
    for (const auto& [each, name] : kNames) {
        if (each == code) {
            return name;
        }
    }
    return "internal";
}

std::optional<ErrorCode> ErrorCodeNamed(std::string_view name) {
    for (const auto& [code, each] : kNames) {
        if (each == name) {
            return code;
        }
    }
    return std::nullopt;
}

// With no default label, a compiler can warn when a new code has no case.
NextStep NextStepOf(ErrorCode code) {
    switch (code) {
        case ErrorCode::Conflict:
        case ErrorCode::Aborted:
            return NextStep::Retry;
        case ErrorCode::FailedPrecondition:
        case ErrorCode::PermissionDenied:
        case ErrorCode::Unauthenticated:
        case ErrorCode::ResourceExhausted:
            return NextStep::Refused;
        case ErrorCode::NotFound:
        case ErrorCode::UnknownFunction:
            return NextStep::NotFound;
        case ErrorCode::BadRequest:
        case ErrorCode::TooLarge:
            return NextStep::Invalid;
        case ErrorCode::Internal:
        case ErrorCode::Unavailable:
        case ErrorCode::Terminated:
            return NextStep::Unavailable;
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return NextStep::Unavailable;
}

}  // namespace valskarn::protocol
