#pragma once
// Server functions called by name.

#include <string>

#include "core/Task.hpp"
#include "platform/Values.hpp"

namespace valskarn::platform {

// The server refused or failed a call; what() is the server's message.
class FunctionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CloudFunctions {
public:
    virtual ~CloudFunctions() = default;
    // Completes with the function's returned data, or fails with the server's error.
    virtual Task<Value> CallAsync(std::string name, Object arguments) = 0;
};

}  // namespace valskarn::platform
