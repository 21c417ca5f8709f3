/*
 * Keeps games moving when a player is away or slow, by having a hosted bot play that seat for a
 * while. A background thread calls Look, which compares stored rooms and presence with the
 * per-seat state in seats_, and queues host calls and room writes to run once mutex_ is free. Ask
 * passes a request to the host, whose answer reaches Placed, and WriteSeat records the bot in the
 * room before the seat counts as taken. Release sends a bot away. Practice bots are seated through
 * HostPractice and dismissed when no person stays with them.
 */
#include "server/SitIns.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/RoomOptions.hpp"
#include "model/Rules.hpp"
#include "protocol/Functions.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/Tree.hpp"
#include "server/Backend.hpp"
#include "server/Paths.hpp"

namespace valskarn::server {

namespace tree = protocol::tree;

namespace {

const std::string& RoomCollection() {
    static const std::string name(model::paths::RoomCollection);
    return name;
}

bool IsPlaying(const model::Room& room) {
    if (!room.InGame || !room.GamePlay || !room.Players) {
        return false;
    }
    // InGame alone does not settle it: a room whose status already names a winning team is not
    // being played, and its sit-ins are let go.
    const auto status = model::getGameRoundStatus(room);
    return status != model::GameRoundStatus::GOOD_TEAM_WINS &&
           status != model::GameRoundStatus::BAD_TEAM_WINS;
}

// A room in a game, or one with bots seated: every look reads every room, so the others are
// passed over before they are parsed.
bool WorthALook(const Object& data) {
    // Works on the raw JSON, where a missing field or one of the wrong type just counts as no
    // match. The test is wider than IsPlaying, so a finished game with InGame still set gets
    // through here and is sorted out after parsing.
    const auto* inGame = data.if_contains(model::fields::InGame);
    if (inGame != nullptr && inGame->is_bool() && inGame->get_bool()) {
        return true;
    }
    const auto* players = data.if_contains(model::fields::Players);
    if (players == nullptr || !players->is_array()) {
        return false;
    }
    // Lobby rooms matter only for their bots, which LookForPeople may have to dismiss.
    return std::any_of(players->get_array().begin(), players->get_array().end(), [](const auto& p) {
        const auto* name =
            p.is_object() ? p.get_object().if_contains(model::fields::Name) : nullptr;
        return name != nullptr && name->is_string() &&
               std::string_view(name->get_string()).starts_with(model::BotNameMark);
    });
}

// The user ids with a presence flag in the room's record.
std::set<std::string> PresentIn(const Value& presence, const std::string& roomId) {
    std::set<std::string> present;
    const auto* rooms = presence.if_object();
    const auto* record = rooms ? rooms->if_contains(roomId) : nullptr;
    const auto* players = record && record->is_object()
                              ? record->get_object().if_contains(tree::key::Players)
                              : nullptr;
    if (players != nullptr && players->is_object()) {
        // The key alone makes a user present; the flag's value is not looked at. A room without a
        // presence record yields an empty set, so all its players count as offline.
        for (const auto& [user, flag] : players->get_object()) {
            present.emplace(user);
        }
    }
    return present;
}

// The moves `userId` owes now, told apart by round and attempt: the same text while the same
// moves wait on them.
std::string DueText(const model::Room& room, const std::string& userId, bool& onlyTheHunt) {
    const auto due = model::DueMoves(room, userId);
    // False when nothing is due, otherwise true until a move other than NameMerlin turns up. Look
    // uses it to keep the turn timer from seating a bot for that move alone.
    onlyTheHunt = !due.empty();
    if (due.empty()) {
        return {};
    }
    // GamePlay is read without a check, so callers must pass a room that IsPlaying accepted. With
    // CurrentRound 3, SkipCount 1 and one move due, the text is "3/1/" followed by the move's
    // name; a further skip makes it "3/2/..." and so restarts the turn timer.
    const auto round = room.GamePlay->CurrentRound;
    std::string text =
        std::to_string(round) + "/" + std::to_string(model::GetRound(room, round).SkipCount);
    for (const auto move : due) {
        text += "/" + std::string(model::MoveName(move));
        onlyTheHunt = onlyTheHunt && move == model::MoveKind::NameMerlin;
    }
    return text;
}

// How long a player may be back beside a sit-in this node did not seat before it is cleared: the
// node that seated it sends it away within a look, unless that node is gone.
constexpr auto kOrphanAfter = std::chrono::seconds(30);

// Turns a reader that throws into an empty optional, which switches off the timer it feeds:
// without grace no absent player is replaced, and without turn no slow one is. The wait before
// clearing an orphan then counts the turn as 0 seconds.
template <typename T>
std::optional<std::int32_t> OptionOr(T read) {
    try {
        return read();
    } catch (const std::exception&) {
        return std::nullopt;  // refused at creation; an old room without it keeps going
    }
}

}  // namespace

SitIns::SitIns(Backend& backend, net::Log& log, SitInOptions options)
    : backend_(backend), log_(log), options_(options) {}

// The order matters: the looking thread is stopped and joined first, so no new look can queue work
// while the seats are being emptied.
SitIns::~SitIns() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Not joinable when Start was never called.
    if (looker_.joinable()) {
        looker_.join();
    }
    SeatBotHost host;
    std::vector<SeatKey> seated;
    {
        MutexLock lock(mutex_);
        host = std::move(host_);
        // A moved-from std::function has an unspecified state, so host_ is emptied explicitly. Ask
        // and Release then find no host and leave it alone.
        host_ = {};
        for (const auto& [key, seat] : seats_) {
            // Seats still waiting for an answer are included, since their bot may already be on
            // its way.
            if (seat.Asked || !seat.Bot.empty()) {
                seated.push_back(key);
            }
        }
    }
    if (host.StandUp) {
        // Called without mutex_, on copied keys, so the host may answer into this object
        // meanwhile.
        for (const auto& [roomId, seat] : seated) {
            host.StandUp(roomId, seat);
        }
    }
    // The host goes here, while a bot signing in may still report to this object.
    host = {};
}

void SitIns::SetHost(SeatBotHost host) {
    MutexLock lock(mutex_);
    host_ = std::move(host);
}

void SitIns::Start() {
    looker_ = std::thread([this] {
        MutexLock lock(mutex_);
        // wait_for returns the predicate's value, so the loop ends once stopping_ is set. The
        // first look comes one interval after Start, not at once.
        while (!wake_.wait_for(lock.Native(), options_.Every,
                               [this]() REQUIRES(mutex_) { return stopping_; })) {
            // Look takes mutex_ itself, so it has to be released around the call.
            lock.Unlock();
            try {
                Look(Clock::now());
            } catch (const std::exception& error) {
                // An exception leaving a std::thread's function would end the process; here it
                // costs one look and the next interval tries again.
                log_.Warn("sit-ins-failed", {{"reason", error.what()}});
            }
            lock.Lock();
        }
    });
}

void SitIns::Look(Clock::time_point now) {
    const auto rooms = backend_.Documents().Query({RoomCollection(), {}, {}, {}});
    const auto presence = backend_.Tree().Get(tree::AllPresence());
    // Host calls and the server's writes run after the lock: a host may answer at once.
    std::vector<std::function<void()>> work;
    MutexLock lock(mutex_);
    // Without a SitIn function the whole look is skipped, the dismissal of practice bots included.
    if (!host_.SitIn) {
        return;
    }
    std::map<SeatKey, Seat> kept;
    std::map<std::string, Lonely> lonely;
    for (const auto& state : rooms) {
        if (!WorthALook(state.Data)) {
            continue;
        }
        model::Room room;
        try {
            room = model::RoomFromJson(Value(state.Data));
        } catch (const std::exception&) {
            continue;
        }
        const auto present = PresentIn(presence, state.Id);
        // Has to run before Players is reset below, because practice bots also sit in lobbies.
        LookForPeople(state.Id, room, present, now, lonely, work);
        if (!IsPlaying(room)) {
            // Without players the loop below adds nothing to kept, so seats remembered for this
            // room are released further down as game-over.
            room.Players.reset();
        }
        const auto grace = OptionOr([&] { return model::GraceSeconds(room); });
        const auto turn = OptionOr([&] { return model::TurnSeconds(room); });
        for (const auto& player : room.Players.value_or(std::vector<model::Player>{})) {
            const SeatKey key{state.Id, player.UserId};
            const auto found = seats_.find(key);
            // A seat seen for the first time starts with empty clocks. They live in this object
            // only, so a restarted server counts absence from its own first look.
            Seat seat = found == seats_.end() ? Seat{} : found->second;
            const bool online = present.contains(player.UserId);
            bool onlyTheHunt = false;
            const auto due = DueText(room, player.UserId, onlyTheHunt);
            // The turn clock runs from the look that first saw these moves due and starts over
            // whenever the text changes.
            if (due != seat.Due) {
                seat.Due = due;
                seat.DueSince = now;
            }
            if (online) {
                seat.OfflineSince.reset();
                if (!seat.OnlineSince) {
                    seat.OnlineSince = now;
                }
            } else {
                seat.OnlineSince.reset();
                if (!seat.OfflineSince) {
                    seat.OfflineSince = now;
                }
            }
            // A sit-in belongs to this node when the room names the bot remembered here. Another
            // node's sit-in fails this test and can only be cleared as an orphan.
            const bool mine = player.SitIn && *player.SitIn == seat.Bot;
            if (player.SitIn && mine) {
                // A grace sit-in ends when its player is online again. A turn sit-in's player was
                // online when it was asked for, so presence says nothing there; it ends when the
                // moves it was seated for are no longer the ones due.
                const bool back = online && seat.Reason == Why::Grace;
                const bool moved = seat.Reason == Why::Turn && due != seat.TimedDue;
                if (back || moved) {
                    const auto bot = *player.SitIn;
                    work.push_back([this, key, bot, back] {
                        // The room gives the seat back before the bot is told to stand up. The
                        // write runs without mutex_, which is taken only for Release.
                        WriteSeat(key.first, key.second, bot, std::nullopt, false);
                        MutexLock relock(mutex_);
                        Release(key.first, key.second, bot, back ? "returned" : "moved");
                    });
                    // Forgotten at once, so the next look does not release the same bot again.
                    seat.Bot.clear();
                    seat.Asked = false;
                } else if (seat.Reason == Why::Grace && !player.SitInHunts && grace &&
                           now - *seat.OfflineSince >= 2 * std::chrono::seconds(*grace)) {
                    // Gone past a second grace period: the sit-in may end the hunt too.
                    const auto bot = *player.SitIn;
                    // With a grace of 60 seconds the bot is asked for after 60 seconds offline and
                    // may hunt from 120 on. The player is offline here, as an online one would
                    // have taken the branch above, so OfflineSince is set. Once the room shows
                    // SitInHunts the write is not repeated.
                    work.push_back([this, key, bot] {
                        if (WriteSeat(key.first, key.second, bot, bot, true)) {
                            log_.Info("sit-in-hunts", {{"room", key.first}, {"seat", key.second}});
                        }
                    });
                }
            } else if (player.SitIn && online &&
                       now - *seat.OnlineSince >=
                           kOrphanAfter + std::chrono::seconds(turn.value_or(0))) {
                // Another node's sit-in, still seated long after its player came back and after
                // any turn timer: that node is gone with its bot. The seat is its player's again.
                const auto bot = *player.SitIn;
                // With a turn timer of 90 seconds this happens after 30 + 90 = 120 seconds online.
                // The timer is added because another node's turn sit-in rightly sits beside an
                // online player. There is no Release, since the bot is not hosted here.
                work.push_back([this, key, bot] {
                    if (WriteSeat(key.first, key.second, bot, std::nullopt, false)) {
                        log_.Info("sit-in-orphan-cleared",
                                  {{"room", key.first}, {"seat", key.second}, {"bot", bot}});
                    }
                });
            } else if (!player.SitIn && !seat.Bot.empty()) {
                // The player sent the sit-in away themselves, coming back to the seat.
                const auto bot = seat.Bot;
                // The room no longer names the bot, so nothing is written; only the host has to be
                // told.
                work.push_back([this, key, bot] {
                    MutexLock relock(mutex_);
                    Release(key.first, key.second, bot, "returned");
                });
                seat.Bot.clear();
            } else if (!player.SitIn && !seat.Asked) {
                if (!online && grace && now - *seat.OfflineSince >= std::chrono::seconds(*grace)) {
                    work.push_back([this, key] { Ask(key.first, key.second, Why::Grace); });
                    // Set while the lock is still held, so later looks do not ask a second time
                    // while the host is working on it.
                    seat.Asked = true;
                    seat.Reason = Why::Grace;
                } else if (online && turn && !due.empty() && !onlyTheHunt &&
                           now - seat.DueSince >= std::chrono::seconds(*turn)) {
                    work.push_back([this, key] { Ask(key.first, key.second, Why::Turn); });
                    seat.Asked = true;
                    seat.Reason = Why::Turn;
                    // Remembers which moves ran out of time; the bot leaves when the due text
                    // differs from this.
                    seat.TimedDue = due;
                }
            }
            kept.emplace(key, std::move(seat));
        }
    }
    // Seats of games that ended, or of rooms gone: their bots leave.
    for (const auto& [gone, seat] : seats_) {
        if (!kept.contains(gone) && (seat.Asked || !seat.Bot.empty())) {
            const auto bot = seat.Bot;
            // Key and bot are copied because seats_, which they refer to, is replaced before this
            // step runs.
            work.push_back([this, key = gone, bot] {
                MutexLock relock(mutex_);
                Release(key.first, key.second, bot, "game-over");
            });
        }
    }
    // Asked, not yet placed: kept until the host answers.
    for (auto& [key, seat] : seats_) {
        if (seat.Asked && seat.Bot.empty() && kept.contains(key)) {
            kept[key].Asked = true;
        }
    }
    // mutex_ has been held since the old seats were read, so no answer recorded by Placed is lost
    // in the exchange.
    seats_ = std::move(kept);
    lonely_ = std::move(lonely);
    lock.Unlock();
    for (auto& step : work) {
        step();
    }
}

protocol::Value SitIns::HostPractice(const protocol::Object& arguments, const std::string& caller) {
    using protocol::ErrorCode;
    using protocol::ServiceError;
    namespace fn = protocol::fn;
    const auto asked = fn::HostPracticeBots::Arguments::Decode(arguments);
    decltype(SeatBotHost::Practice) practice;
    {
        MutexLock lock(mutex_);
        // Copied out so that the host is called later without mutex_ held.
        practice = host_.Practice;
    }
    if (!practice) {
        throw ServiceError(ErrorCode::Unavailable, "This server hosts no practice bots");
    }
    const auto state = backend_.Documents().Get(RoomCollection(), asked.RoomId);
    if (!state.Exists) {
        throw ServiceError(ErrorCode::NotFound, "Room " + asked.RoomId + " does not exist");
    }
    model::Room room;
    try {
        room = model::RoomFromJson(Value(state.Data));
    } catch (const model::DocumentFormatError& error) {
        throw ServiceError(ErrorCode::FailedPrecondition,
                           "Room " + asked.RoomId + " is malformed: " + error.what());
    }
    // The first entry in Players is the owner; an empty room has none, so everyone is refused.
    if (!room.Players || room.Players->empty() || room.Players->front().UserId != caller) {
        throw ServiceError(ErrorCode::PermissionDenied, "Only the room's owner seats bots");
    }
    if (room.InGame) {
        throw ServiceError(ErrorCode::FailedPrecondition, "Bots sit down only in the lobby");
    }
    // std::ssize keeps the subtraction signed. With 2 seats free a count of 3 is refused and 2
    // passes.
    const auto free = model::MAX_PLAYER_COUNT_PER_ROOM - std::ssize(*room.Players);
    if (asked.Count > free) {
        throw ServiceError(ErrorCode::FailedPrecondition,
                           "The table has " + std::to_string(free) + " free seats");
    }
    std::vector<std::string> taken;
    for (const auto& player : *room.Players) {
        taken.push_back(player.Name);
    }
    practice(asked.RoomId, asked.Count, std::move(taken));
    log_.Info("practice-bots-asked",
              {{"room", asked.RoomId}, {"count", std::to_string(asked.Count)}});
    // Repeats the room and count that were asked for; it does not report who has sat down.
    return fn::HostPracticeBots::Result{asked.RoomId, asked.Count}.Encode();
}

// Reads host_ and lonely_, so the caller must hold mutex_. A room that is left out of lonely here
// loses its record when Look replaces lonely_, and its idle time starts afresh if bots sit down
// again.
void SitIns::LookForPeople(const std::string& roomId, const model::Room& room,
                           const std::set<std::string>& present, Clock::time_point now,
                           std::map<std::string, Lonely>& lonely,
                           std::vector<std::function<void()>>& work) {
    if (!room.Players || !host_.Dismiss ||
        std::none_of(room.Players->begin(), room.Players->end(),
                     [](const auto& p) { return model::IsBotName(p.Name); })) {
        return;
    }
    const bool anyone = std::any_of(room.Players->begin(), room.Players->end(), [&](const auto& p) {
        return !model::IsBotName(p.Name) && present.contains(p.UserId);
    });
    auto found = lonely_.find(roomId);
    Lonely state = found == lonely_.end() ? Lonely{} : found->second;
    if (anyone) {
        // One person present wipes the idle time and the Dismissed mark. With PracticeIdle at 300
        // seconds, someone seen at 200 starts the count over.
        state = {};
    } else if (!state.Since) {
        state.Since = now;
    } else if (!state.Dismissed && now - *state.Since >= options_.PracticeIdle) {
        // Keeps later looks from dismissing the same bots again while they are still leaving.
        state.Dismissed = true;
        // Holds its own copy of the function, because it runs after mutex_ is released, when host_
        // may have been replaced.
        work.push_back([dismiss = host_.Dismiss, roomId, this] {
            log_.Info("practice-bots-dismissed", {{"room", roomId}});
            dismiss(roomId);
        });
    }
    lonely.emplace(roomId, state);
}

void SitIns::Ask(const std::string& roomId, const std::string& seat, Why why) {
    SeatBotHost::SitInFn sitIn;
    {
        MutexLock lock(mutex_);
        sitIn = host_.SitIn;
    }
    if (!sitIn) {
        return;
    }
    log_.Info(
        "sit-in-asked",
        {{"room", roomId}, {"seat", seat}, {"reason", why == Why::Grace ? "grace" : "turn-timer"}});
    // The host may answer before this call returns or much later from another thread, so mutex_ is
    // not held and the callback owns copies of its strings. An empty bot means none could be
    // seated.
    sitIn(roomId, seat, [this, roomId, seat, why](std::string bot) {
        if (bot.empty()) {
            MutexLock lock(mutex_);
            if (auto found = seats_.find({roomId, seat}); found != seats_.end()) {
                found->second.Asked = false;  // asked again on a later look
            }
            return;
        }
        Placed(roomId, seat, bot, why);
    });
}

void SitIns::Placed(const std::string& roomId, const std::string& seat, const std::string& bot,
                    Why why) {
    // Expecting no sit-in makes the first writer win: if another node has filled the seat, nothing
    // is written and this bot is sent away.
    const bool placed = WriteSeat(roomId, seat, std::nullopt, bot, false);
    MutexLock lock(mutex_);
    auto found = seats_.find({roomId, seat});
    if (!placed || found == seats_.end() || stopping_) {
        // The player came back, the game ended, or another node's bot sat down first.
        Release(roomId, seat, bot, "not-needed");
        return;
    }
    // From now on Look finds this name in the room and treats the sit-in as its own.
    found->second.Bot = bot;
    found->second.Asked = false;
    found->second.Reason = why;
    backend_.Metrics().SitInStarted(why == Why::Turn);
    log_.Info("sit-in-started", {{"room", roomId},
                                 {"seat", seat},
                                 {"bot", bot},
                                 {"reason", why == Why::Grace ? "grace" : "turn-timer"}});
}

// Changes a seat only if its sit-in is still `expect`, which covers three uses: none to a bot
// seats it, a bot to none clears it, and the same bot on both sides updates `hunts`. Returns false
// when the room is gone, the seat no longer matches or the write throws.
bool SitIns::WriteSeat(const std::string& roomId, const std::string& seat,
                       const std::optional<std::string>& expect,
                       const std::optional<std::string>& bot, bool hunts) {
    bool written = false;
    try {
        backend_.Documents().Modify(RoomCollection(), roomId, [&](const DocumentState& state) {
            // Reset on entry, so that if the store runs this function again, an earlier run's
            // result does not stand.
            written = false;
            std::vector<DocumentWrite> writes;
            if (!state.Exists) {
                return writes;
            }
            auto room = model::RoomFromJson(Value(state.Data));
            // Only seating or keeping a bot needs a running game; clearing a seat is still allowed
            // after the end.
            if (!IsPlaying(room) && bot) {
                return writes;
            }
            bool changed = false;
            for (auto& player : *room.Players) {
                if (player.UserId != seat || player.SitIn != expect) {
                    continue;
                }
                // A seat gets a bot only while its player is still away from it.
                player.SitIn = bot;
                // Clearing the seat drops the right to hunt with it, whatever `hunts` says.
                player.SitInHunts = bot && hunts;
                changed = true;
            }
            if (!changed) {
                return writes;
            }
            DocumentWrite write;
            write.Action = DocumentWrite::Kind::Update;
            write.Collection = RoomCollection();
            write.Id = roomId;
            // The update names the players field alone, so the array is rebuilt whole, untouched
            // players included.
            boost::json::array players;
            for (const auto& player : *room.Players) {
                players.push_back(model::ToJson(player));
            }
            write.Fields.push_back({ParseFieldPath(model::paths::Players), std::move(players)});
            writes.push_back(std::move(write));
            written = true;
            return writes;
        });
    } catch (const std::exception& error) {
        log_.Warn("sit-in-write-failed", {{"room", roomId}, {"reason", error.what()}});
        return false;
    }
    return written;
}

// Callers hold mutex_, which guards host_, so StandUp runs under it and must not call back into
// this object.
void SitIns::Release(const std::string& roomId, const std::string& seat, const std::string& bot,
                     std::string_view why) {
    if (host_.StandUp) {
        host_.StandUp(roomId, seat);
    }
    // With an empty bot the request was still open, so the host is told but no ended sit-in is
    // counted or logged.
    if (!bot.empty()) {
        backend_.Metrics().SitInEnded();
        log_.Info("sit-in-ended",
                  {{"room", roomId}, {"seat", seat}, {"bot", bot}, {"why", std::string(why)}});
    }
}

}  // namespace valskarn::server
