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
    auto functions = bot::BotHost::FunctionsOf(std::move(host));
    return {std::move(functions.SitIn), std::move(functions.StandUp), std::move(functions.Practice),
            std::move(functions.Dismiss)};
}

}  // namespace valskarn::server
