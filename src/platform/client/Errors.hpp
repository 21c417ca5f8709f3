#pragma once
// How a request to the hosted services fails on the client.

#include <stdexcept>
#include <string>

namespace valskarn::platform::client {

// The server's refusal, or the connection's failure ("unavailable", "terminated"). `Code` is
// the protocol's error code; what() is the message.
class ServiceError : public std::runtime_error {
public:
    ServiceError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& Code() const { return code_; }

private:
    std::string code_;
};

// A transaction gave up: what it read kept changing under it.
class TransactionFailedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace valskarn::platform::client
