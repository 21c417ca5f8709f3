#include <memory>

#include "bots/BotHost.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/SitIns.hpp"

namespace valskarn::server {

SeatBotHost ProgramBotHost(const std::shared_ptr<Backend>& backend) {
    // Held by the functions alone, so that it goes with the sit-ins that call it.
    auto host = std::make_shared<bot::BotHost>(
        std::make_shared<platform::client::InProcessConnector>(backend));
    return {[host](const std::string& roomId, const std::string& seat,
                   std::function<void(std::string)> ready) {
                host->SitIn(roomId, seat, std::move(ready));
            },
            [host](const std::string& roomId, const std::string& seat) {
                host->StandUp(roomId, seat);
            }};
}

}  // namespace valskarn::server
