/*
 * Turns each room snapshot into the moves a bot owes. A snapshot or a retry that has come due
 * leads to Act, which goes to the lobby or the game branch; the game branch works out the due
 * moves, holds them back for thinking time and write pace, sends them off and follows each until
 * it is both answered and gone from the snapshot. All waiting goes through the one retry time that
 * Pump checks, so nothing here sleeps between moves. Call either JoinRoom or CreateRoom and then
 * StartPlaying, or SignIn and then SitIn, because the game service and the listener are set up
 * only in the second step.
 */
#include "bots/BotPlayer.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/ErrorText.hpp"
#include "model/Rules.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/client/Credential.hpp"

namespace valskarn::bot {

using model::MoveKind;

namespace {

// A failed move is made again after this pause, on the latest snapshot.
constexpr auto kRetryDelay = std::chrono::milliseconds(50);

class DiscardLogSink : public LogSink {
public:
    void Write(LogLevel, std::string_view) override {}
};

std::string Upper(std::string text) {
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char can hold in non-ASCII names.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The seat `seat` when it names `bot` as its sit-in.
const model::Player* SittingIn(const model::Room& room, const std::string& seat,
                               const std::string& bot) {
    // An empty seat means the bot plays for itself, so it can match no sit-in.
    if (seat.empty() || !room.Players) {
        return nullptr;
    }
    for (const auto& player : *room.Players) {
        if (player.UserId == seat && player.SitIn && *player.SitIn == bot) {
            return &player;
        }
    }
    return nullptr;
}

}  // namespace

// The initializers read settings_, not the parameter, which has been moved from by then. That
// works because settings_ is declared before mind_ and pace_. The body builds in order of need:
// log sink, device, client on that device, then the room service taken from the device.
BotPlayer::BotPlayer(BotSettings settings, std::shared_ptr<platform::client::Connector> connector,
                     Policy& policy, Stats& stats)
    : settings_(std::move(settings)),
      policy_(policy),
      stats_(stats),
      mind_(settings_.Seed),
      pace_(settings_.WritesPerSecond, settings_.WriteBurst, Clock::now()) {
    std::shared_ptr<LogSink> sink;
    if (settings_.Verbose) {
        sink = std::make_shared<StderrLogSink>(settings_.DeviceName);
    } else {
        sink = std::make_shared<DiscardLogSink>();
    }
    device_ = std::make_unique<DeviceContext>(settings_.DeviceName, sink);
    platform::client::ClientOptions options;
    // A fresh credential is written back to the settings so that Credential() returns the one in
    // use and a later bot can sign in as the same user.
    if (settings_.Credential.empty()) {
        settings_.Credential = platform::client::NewInstallationCredential();
    }
    options.InstallationCredential = settings_.Credential;
    options.Io = settings_.Io;
    app_ = platform::client::Connect(std::move(connector), *device_, options);
    platform::CloudApp::InstallDefault(*device_, app_);
    rooms_ = rooms::RoomOperation::Instance(*device_);
}

BotPlayer::~BotPlayer() {
    Shutdown();
}

Task<std::optional<platform::Object>> BotPlayer::CreateRoom() {
    return rooms_->CreateRoomAndStartAsync(settings_.PlayerName, false);
}

// The upper-case name is stored, not just sent, so PlayerName() afterwards returns the name given
// to the room.
Task<model::RoomJoinStatus> BotPlayer::JoinRoom(std::string roomId) {
    // The home screen sends both the id and a joining player's name in upper case.
    settings_.PlayerName = Upper(settings_.PlayerName);
    return rooms_->JoinPlayerToRoom(Upper(std::move(roomId)), settings_.PlayerName);
}

void BotPlayer::StartPlaying() {
    game_ = game::GameOperations::GetGameOperations(*device_, rooms_->roomId());
    // The callbacks hold the bot weakly: the bot owns the listener, and a strong reference could
    // keep both alive forever. The bot must therefore be owned by a shared_ptr before this call;
    // otherwise the weak pointer is empty and every snapshot is dropped.
    std::weak_ptr<BotPlayer> weak = weak_from_this();
    listener_ = rooms_->GetRoomDocumentRef().Listen(
        [weak](const platform::DocumentSnapshot& snapshot) {
            if (auto self = weak.lock()) {
                self->OnSnapshot(snapshot);
            }
        },
        [weak](std::exception_ptr error) {
            if (auto self = weak.lock()) {
                self->RecordError("room listener", error);
            }
        });
}

// A sign-in that ends without a user becomes an exception, so a caller that gets a value has a
// real user's id.
Task<std::string> BotPlayer::SignIn() {
    auto user = co_await rooms_->signInAnonymously();
    if (!user) {
        throw TaskCanceledError("the bot's sign-in was cancelled");
    }
    co_return user->UserId;
}

// The seat and room are stored before listening starts, since the snapshot handling reads the seat
// to tell whose moves to make. The listener names the room explicitly because this bot has not
// joined it through the room service.
void BotPlayer::SitIn(std::string roomId, std::string seat) {
    seat_ = std::move(seat);
    sitInRoom_ = std::move(roomId);
    game_ = game::GameOperations::GetGameOperations(*device_, sitInRoom_);
    std::weak_ptr<BotPlayer> weak = weak_from_this();
    listener_ = rooms_->roomCollectionRef()
                    .Document(sitInRoom_)
                    .Listen(
                        [weak](const platform::DocumentSnapshot& snapshot) {
                            if (auto self = weak.lock()) {
                                self->OnSnapshot(snapshot);
                            }
                        },
                        [weak](std::exception_ptr error) {
                            if (auto self = weak.lock()) {
                                self->RecordError("room listener", error);
                            }
                        });
}

void BotPlayer::Shutdown() {
    if (shutDown_) {
        return;
    }
    // Set before anything is stopped, so that late snapshots are ignored and calls cut off by the
    // closing client are not counted as errors. It also makes a second call, such as the
    // destructor's after an explicit Shutdown, do nothing.
    shutDown_ = true;
    listener_.Stop();
    if (app_) {
        // Blocks the calling thread until the client has closed.
        app_->DisposeAsync().Wait();
    }
}

std::size_t BotPlayer::Pump(Clock::time_point now) {
    DeviceContext::Scope scope(*device_);
    // Queued work goes first, so a retry acts on the newest snapshot that has arrived.
    std::size_t ran = device_->MainThread().RunPending();
    if (retryAt_ && now >= *retryAt_) {
        // Cleared before Act, which may set a new retry; clearing it afterwards would lose that
        // one.
        retryAt_.reset();
        Act();
        ++ran;
    }
    return ran;
}

std::string BotPlayer::RoomId() const {
    return sitInRoom_.empty() ? rooms_->roomId() : sitInRoom_;
}
std::string BotPlayer::UserId() const {
    return rooms_->userId();
}

Task<platform::Value> BotPlayer::StartGame() {
    return game_->StartGame();
}
Task<platform::Value> BotPlayer::StopGame() {
    return game_->StopGame();
}

void BotPlayer::OnSnapshot(const platform::DocumentSnapshot& snapshot) {
    if (shutDown_) {
        return;
    }
    // A missing room document only marks the bot unseated; room_ keeps the last room seen.
    if (!snapshot.Exists) {
        unseated_ = true;
        return;
    }
    try {
        // When the conversion throws, the previous room stays in place and the bot does not act on
        // this snapshot.
        room_ = snapshot.ToRoom();
    } catch (...) {
        RecordError("room snapshot", std::current_exception());
        return;
    }
    // Only a bot in a seat of its own can lose it this way. A sit-in is not looked up by its own
    // id here; ActInGame checks whether the seat still names it.
    if (seat_.empty() && room_->Players &&
        std::none_of(room_->Players->begin(), room_->Players->end(),
                     [&](const model::Player& p) { return p.UserId == UserId(); })) {
        unseated_ = true;
    }
    Act();
    if (observer_) {
        observer_(*room_);
    }
}

// Reached from both snapshots and retries, always with the latest room. An exception is recorded
// and sets no retry by itself, so the next attempt comes with the next snapshot or an already
// pending retry.
void BotPlayer::Act() {
    if (!room_ || shutDown_) {
        return;
    }
    try {
        if (room_->InGame) {
            ActInGame(*room_);
        } else {
            ActInLobby(*room_);
        }
    } catch (...) {
        RecordError("acting on the room", std::current_exception());
    }
}

void BotPlayer::ActInLobby(const model::Room& room) {
    // Being in the lobby ends the game: the next in-game snapshot counts as a new one. Clearing
    // moves_ also means that an answer still on its way finds no entry and is ignored by
    // OnMoveDone.
    inGame_ = false;
    moves_.clear();
    thinking_.clear();
    if (!seat_.empty() || !room.Players || room.Players->empty() || readyInFlight_) {
        return;
    }
    const auto me = std::find_if(room.Players->begin(), room.Players->end(),
                                 [&](const auto& p) { return p.UserId == UserId(); });
    // The owner's own flag is never looked at; everybody else gets ready for the next game.
    const bool owner = room.RoomOwner && room.RoomOwner->UserId == UserId();
    if (me == room.Players->end() || owner || me->IsReady) {
        return;
    }
    // Asked last, so that no write is taken from the pace unless the call is really made.
    if (!TakeWrites(1, Clock::now())) {
        return;
    }
    // Stays set until the call is answered, since snapshots arriving meanwhile may still show the
    // bot as not ready and would send it again.
    readyInFlight_ = true;
    std::weak_ptr<BotPlayer> weak = weak_from_this();
    rooms_->MakeReady(UserId(), true)
        .ContinueWith(
            [weak](Task<void> done) {
                if (auto self = weak.lock()) {
                    self->readyInFlight_ = false;
                    if (!done.IsSucceeded()) {
                        self->RecordError("MakeReady", done.Exception());
                        self->RetrySoon();
                    }
                }
            },
            &device_->MainThread());
}

void BotPlayer::ActInGame(const model::Room& room) {
    // The first in-game snapshot after the lobby, or after joining mid-game, resets the mind for
    // the player whose moves are made; a sit-in thus takes on the seat's role.
    if (!inGame_) {
        inGame_ = true;
        ++gameIndex_;
        mind_.StartGame(room, PlaysAs());
    }
    // Observed before the sit-in check, so the bot also remembers votes and quests from times when
    // the seat is not its to play.
    mind_.Observe(room);
    const auto* sitting = SittingIn(room, seat_, UserId());
    if (!seat_.empty() && sitting == nullptr) {
        return;  // the seat is its player's again (or not yet this bot's)
    }
    auto due = model::DueMoves(room, PlaysAs());
    if (sitting != nullptr && !sitting->SitInHunts) {
        std::erase(due, MoveKind::NameMerlin);  // the hunt waits for its player
    }
    // Round and attempt keep repeated moves of one kind apart. In the first game, a vote in round
    // 2 has the key (1, VoteTeam, 2, 0); after one rejection it is (1, VoteTeam, 2, 1), a new move
    // to be made.
    const auto round = room.GamePlay->CurrentRound;
    const auto attempt = model::GetRound(room, round).SkipCount;
    std::set<MoveKey> dueKeys;
    for (const auto move : due) {
        dueKeys.insert({gameIndex_, move, round, attempt});
    }
    // A move is seen once a snapshot no longer asks for it.
    const auto now = Clock::now();
    for (auto it = moves_.begin(); it != moves_.end();) {
        if (!dueKeys.contains(it->first) && !it->second.Seen) {
            it->second.Seen = true;
            stats_.LatencyMs.push_back(
                std::chrono::duration<double, std::milli>(now - it->second.Issued).count());
        }
        // An entry goes only when the move is both answered and seen, in either order. Dropping it
        // on the answer alone would let a snapshot that still asks for the move issue it twice.
        it = (it->second.Seen && it->second.Completed) ? moves_.erase(it) : std::next(it);
    }
    // Each due move is made once; one still in flight or not yet seen is not made again.
    std::erase_if(thinking_, [&](const auto& entry) { return !dueKeys.contains(entry.first); });
    // A move still being thought about does not hold up the others, while a refusal by the pace
    // ends the pass. The thinking time is checked first, so writes are taken only for a move about
    // to go out.
    for (const auto& key : dueKeys) {
        if (!moves_.contains(key)) {
            if (!Thought(key, now)) {
                continue;
            }
            if (!TakeWrites(game::ServiceCallsOf(std::get<1>(key)), now)) {
                return;  // made when the pace allows, on the snapshot of then
            }
            Issue(std::get<1>(key), key, room);
        }
    }
}

void BotPlayer::Issue(MoveKind move, const MoveKey& key, const model::Room& room) {
    // Entered before the call, so that the answer finds it and further snapshots do not issue the
    // same move. A repeated attempt comes through here again, with a new issue time, a new
    // decision and another count in the stats.
    moves_[key] = MoveInFlight{Clock::now()};
    ++stats_.Moves;
    stats_.Writes += game::ServiceCallsOf(move);
    std::weak_ptr<BotPlayer> weak = weak_from_this();
    game::MakeDueMove(game_, move, room, PlaysAs(), Decide(move, room))
        .ContinueWith(
            [weak, key](Task<void> done) {
                if (auto self = weak.lock()) {
                    self->OnMoveDone(key, done);
                }
            },
            &device_->MainThread());
}

// Fills only the field that belongs to the kind of move; the others keep their defaults.
game::MoveChoice BotPlayer::Decide(MoveKind move, const model::Room& room) {
    game::MoveChoice choice;
    switch (move) {
        case MoveKind::PickTeam:
            choice.Team = policy_.ChooseTeam(
                mind_, room,
                model::getMaxPlayerRound(static_cast<std::int32_t>(room.Players->size()),
                                         room.GamePlay->CurrentRound));
            break;
        case MoveKind::VoteTeam:
            choice.Vote = policy_.VoteTeam(mind_, room);
            break;
        case MoveKind::VoteQuest:
            choice.Vote = policy_.VoteQuest(mind_, room);
            break;
        case MoveKind::NameMerlin:
            choice.MerlinGuess = policy_.NameMerlin(mind_, room);
            break;
    }
    return choice;
}

void BotPlayer::OnMoveDone(const MoveKey& key, const Task<void>& done) {
    const auto found = moves_.find(key);
    // No entry is left when the room went back to the lobby before the answer came; a failure is
    // then not recorded either.
    if (found == moves_.end()) {
        return;
    }
    if (!done.IsSucceeded()) {
        // Forget the move so that it is made again. One that was applied after all (its
        // connection lost before the answer, which the error says) is no longer due in the
        // next snapshot, and the rules refuse it if it is made again before that.
        RecordError(std::string(model::MoveName(std::get<1>(key))), done.Exception());
        // The entry in thinking_ stays while the move is due, so the repeat goes out without a
        // second thinking pause.
        moves_.erase(found);
        RetrySoon();
        return;
    }
    found->second.Completed = true;
    if (found->second.Seen) {
        moves_.erase(found);
    }
}

void BotPlayer::RetrySoon() {
    // A retry already pending keeps its time; when it fires, Act goes through all the due moves
    // again.
    if (!retryAt_) {
        retryAt_ = Clock::now() + kRetryDelay;
    }
}

bool BotPlayer::TakeWrites(double writes, Clock::time_point now) {
    // An empty result means the writes were granted; otherwise it is the time to ask again. The
    // retry is only ever moved earlier: with one set for 200 ms from now, a pace ready in 80 ms
    // brings it to 80, and one ready in 300 ms leaves it at 200.
    const auto ready = pace_.Take(writes, now);
    if (ready && (!retryAt_ || *retryAt_ > *ready)) {
        retryAt_ = *ready;
    }
    return !ready;
}

bool BotPlayer::Thought(const MoveKey& key, Clock::time_point now) {
    if (settings_.ThinkMax <= std::chrono::milliseconds::zero()) {
        return true;
    }
    auto found = thinking_.find(key);
    // The moment is drawn once for each key and kept, since a new draw on every snapshot would
    // keep putting the move off.
    if (found == thinking_.end()) {
        const auto least = settings_.ThinkMin.count();
        // The distribution needs its lower bound to be no greater than its upper one: with
        // ThinkMin at 1200 and ThinkMax at 500, the bot waits exactly 1200 ms.
        const auto most = std::max(least, settings_.ThinkMax.count());
        std::uniform_int_distribution<std::int64_t> draw(least, most);
        found = thinking_.emplace(key, now + std::chrono::milliseconds(draw(mind_.Random()))).first;
    }
    if (now >= found->second) {
        return true;
    }
    if (!retryAt_ || *retryAt_ > found->second) {
        retryAt_ = found->second;
    }
    return false;
}

void BotPlayer::RecordError(const std::string& what, std::exception_ptr error) {
    if (shutDown_) {
        return;  // cut off by its own shutdown (a drop, the end of a run): nothing went wrong
    }
    stats_.AddError(settings_.DeviceName + ": " + what + ": " + ErrorText(error, "cancelled"));
}

}  // namespace valskarn::bot
