#pragma once
// Server functions called by name.

#include <string>

#include "core/Task.hpp"
#include "platform/Values.hpp"
#include "protocol/ServiceError.hpp"

namespace valskarn::platform {

class CloudFunctions {
public:
    virtual ~CloudFunctions() = default;
    // Completes with the function's returned data, or fails with a protocol::ServiceError:
    // the server's refusal (its code and message) or the connection's failure.
    virtual Task<Value> CallAsync(std::string name, Object arguments) = 0;
};

}  // namespace valskarn::platform
