#pragma once
// The owner's practice bots at one table, seated by "Fill with bots". A server that hosts bots
// seats them itself (hostPracticeBots), so that they play on whatever happens to the owner's
// phone. Against one that does not, each is a device of the owner's app with its own connection
// to the server the owner's device uses, playing with the sensible policy; their credentials are
// kept in the owner's preferences, so that reopening the table brings the same bots back to
// their seats, and they leave when the owner leaves the room.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/PrefsStore.hpp"
#include "bots/BotPlayer.hpp"
#include "bots/Policy.hpp"
#include "bots/Stats.hpp"
#include "core/DeviceContext.hpp"
#include "model/Room.hpp"

namespace valskarn::table {

// The preference holding the practice bots of the owner's current room.
inline constexpr const char* PracticeBotsKey = "practiceBots";

class PracticeBots {
public:
    // Bots for `roomId`, connecting through `connector`; their credentials live in `prefs`.
    PracticeBots(DeviceContext& owner, std::shared_ptr<platform::client::Connector> connector,
                 std::shared_ptr<app::PrefsStore> prefs, std::string roomId);
    ~PracticeBots();
    PracticeBots(const PracticeBots&) = delete;
    PracticeBots& operator=(const PracticeBots&) = delete;

    // Seats the bots kept for this room again (after a reload of the table).
    void Restore();
    // Seats new bots in the empty places of `room` until `tableSize` players sit: the server's,
    // or this app's when the server hosts none.
    void Fill(const model::Room& room, std::int32_t tableSize);
    // A bot that was kicked leaves for good; false when `userId` is none of these bots.
    bool Remove(const std::string& userId);
    // Runs the bots' work; on the owner's main thread, once per frame.
    void Pump();
    // The owner leaves the room: the bots disconnect and are forgotten.
    void Leave();
    // The table closes for a reload: the bots disconnect and are kept for the reopened table.
    void Suspend();

    std::size_t Count() const { return bots_.size(); }
    // A name for the next bot that nobody at `room` has.
    static std::string NextBotName(const model::Room& room, std::size_t offset);

private:
    struct Kept {
        std::string Credential;
        std::string Name;
    };
    std::vector<Kept> ReadKept() const;
    void WriteKept();
    void Seat(Kept kept);
    void FillHere(const model::Room& room, std::int32_t wanted);
    void Forget(const std::shared_ptr<bot::BotPlayer>& bot);
    void ShutDownLeavers();

    DeviceContext& owner_;
    std::shared_ptr<platform::client::Connector> connector_;
    std::shared_ptr<app::PrefsStore> prefs_;
    std::string roomId_;
    std::unique_ptr<bot::Policy> policy_;
    bot::Stats stats_;
    std::vector<std::shared_ptr<bot::BotPlayer>> bots_;
    std::vector<std::shared_ptr<bot::BotPlayer>> leaving_;
    std::uint64_t nextSeed_ = 1;
    // Cleared once the server says it hosts no bots: the bots are then this app's.
    bool serverHosts_ = true;
    // Bumped on Leave and Suspend, so that a join completing afterwards seats nobody.
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

}  // namespace valskarn::table
