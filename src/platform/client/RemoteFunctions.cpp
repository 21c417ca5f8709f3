#include "platform/client/RemoteFunctions.hpp"

#include "platform/client/Errors.hpp"

namespace valskarn::platform::client {

Task<Value> RemoteFunctions::CallAsync(std::string name, Object arguments) {
    return Call(connection_, std::move(name), std::move(arguments));
}

Task<Value> RemoteFunctions::Call(std::shared_ptr<Connection> connection, std::string name,
                                  Object arguments) {
    Value result;
    try {
        Object request;
        request["name"] = name;
        request["arguments"] = std::move(arguments);
        result = co_await connection->Request("fn.call", std::move(request));
    } catch (const ServiceError& error) {
        throw FunctionError(error.what());
    }
    const auto* data = result.is_object() ? result.get_object().if_contains("data") : nullptr;
    co_return data ? *data : Value(nullptr);
}

}  // namespace valskarn::platform::client
