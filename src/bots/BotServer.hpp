#pragma once
// Where a device's practice bots connect: the server the device itself uses. The app sets it on
// its device context when it connects; without one the table offers no bots.

#include <memory>

#include "core/DeviceContext.hpp"
#include "platform/client/Transport.hpp"

namespace valskarn::bot {

struct BotServer {
    std::shared_ptr<platform::client::Connector> Connector;
};

inline void SetBotServer(DeviceContext& device,
                         std::shared_ptr<platform::client::Connector> connector) {
    device.Set(std::make_shared<BotServer>(BotServer{std::move(connector)}));
}

inline std::shared_ptr<platform::client::Connector> BotServerOf(const DeviceContext& device) {
    auto server = device.Get<BotServer>();
    return server ? server->Connector : nullptr;
}

}  // namespace valskarn::bot
