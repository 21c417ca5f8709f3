/*
 * Turns a cloud function call into one protocol message on a shared connection and unwraps the
 * reply into a plain value.
 */
#pragma once
// CloudFunctions over a protocol connection.

#include <memory>

#include "platform/CloudFunctions.hpp"
#include "platform/client/Connection.hpp"

namespace valskarn::platform::client {

class RemoteFunctions : public CloudFunctions {
public:
    explicit RemoteFunctions(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    Task<Value> CallAsync(std::string name, Object arguments) override;

private:
    // Static with its own reference, so a suspended call still holds the connection once this
    // object is gone.
    static Task<Value> Call(std::shared_ptr<Connection> connection, std::string name,
                            Object arguments);

    std::shared_ptr<Connection> connection_;
};

}  // namespace valskarn::platform::client
