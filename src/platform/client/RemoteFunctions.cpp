#include "platform/client/RemoteFunctions.hpp"

#include "protocol/Messages.hpp"

namespace valskarn::platform::client {

Task<Value> RemoteFunctions::CallAsync(std::string name, Object arguments) {
    return Call(connection_, std::move(name), std::move(arguments));
}

Task<Value> RemoteFunctions::Call(std::shared_ptr<Connection> connection, std::string name,
                                  Object arguments) {
    // A named message: a temporary in a co_await expression is destroyed twice by some
    // compilers.
    const protocol::CallFunction call{std::move(name), std::move(arguments)};
    const auto result = co_await connection->Send(call);
    co_return protocol::FunctionResult::Decode(protocol::AsMap(result, "A function's result")).Data;
}

}  // namespace valskarn::platform::client
