#include <memory>

#include "bots/BotHost.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/SitIns.hpp"

namespace valskarn::server {

SeatBotHost ProgramBotHost(const std::shared_ptr<Backend>& backend, bool humanPace) {
    bot::BotHostSettings settings;
    if (!humanPace) {
        settings.ThinkMin = settings.ThinkMax = std::chrono::milliseconds::zero();
    }
    // Held by the functions alone, so that it goes with the sit-ins that call it.
    auto host = std::make_shared<bot::BotHost>(
        std::make_shared<platform::client::InProcessConnector>(backend), settings);
    return {
        [host](const std::string& roomId, const std::string& seat,
               std::function<void(std::string)> ready) {
            host->SitIn(roomId, seat, std::move(ready));
        },
        [host](const std::string& roomId, const std::string& seat) { host->StandUp(roomId, seat); },
        [host](const std::string& roomId, std::int32_t count, std::vector<std::string> taken) {
            host->Practice(roomId, count, std::move(taken));
        }};
}

}  // namespace valskarn::server
