#include "server/views/RoomView.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/Hidden.hpp"
#include "model/Phase.hpp"
#include "model/Reveal.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "model/SitIn.hpp"
#include "protocol/ServiceError.hpp"

namespace valskarn::server::views {

namespace {

namespace json = boost::json;
using model::GameCharacter;
using model::GameRoundStatus;

constexpr std::string_view kAcceptOrReject = model::fields::AcceptOrReject;
constexpr std::string_view kPassFail = model::fields::PassFail;

// The slots of a veil point into the StoredGame they were made from, which outlives them.

// A role the viewer is shown as a placeholder.
struct HiddenRoleSlot {
    // Checked against the entry at Index before a view is changed; in a written document
    // RestoreRoles finds the entry by this id alone.
    std::string_view UserId;
    // The number that stands in for the real Character. A write has to bring back exactly this
    // number.
    std::int32_t Shown = 0;
    // The entry's place in Characters, which the model reads in order.
    std::size_t Index = 0;
};

// A vote whose value the viewer is shown as null.
struct HiddenVoteSlot {
    std::string_view Round;
    std::string_view List;
    std::string_view Voter;
};

// A vote list shown without its voters: finished quest votes (values sorted, passes first), or
// every list of a non-member (no values either).
struct AnonymousList {
    std::string_view Round;
    std::string_view List;
    bool ShowsValues = false;
    // The list as shown, when made once for every viewer of the version.
    const json::value* Prepared = nullptr;
};

// How much of the game's record a viewer is shown.
enum class RecordSight {
    Whole,
    // A seated player before the end: everything but the roles.
    WithoutRoles,
    // Everyone else: the teams put forward and the Assassin's pick, which the game's own fields
    // show them too; no votes, no battle results, no ending.
    Stranger,
};

// Everything one viewer may not see of one stored document.
struct Veil {
    std::vector<HiddenRoleSlot> Roles;
    std::vector<HiddenVoteSlot> Votes;
    std::vector<AnonymousList> Anonymous;
    RecordSight Record = RecordSight::Whole;

    bool Empty() const {
        return Roles.empty() && Votes.empty() && Anonymous.empty() && Record == RecordSight::Whole;
    }
};

// Gives null both for a missing key and for a value that is no object, so lookups can be chained
// over a document of any shape.
json::object* ObjectAt(json::object& parent, std::string_view key) {
    auto* found = parent.if_contains(key);
    return found && found->is_object() ? &found->get_object() : nullptr;
}

const json::object* ObjectAt(const json::object& parent, std::string_view key) {
    const auto* found = parent.if_contains(key);
    return found && found->is_object() ? &found->get_object() : nullptr;
}

// Takes a pointer so that a failed ObjectAt or RoundObject can be passed straight in.
json::array* ArrayAt(json::object* parent, std::string_view key) {
    if (parent == nullptr) {
        return nullptr;
    }
    auto* found = parent->if_contains(key);
    return found && found->is_array() ? &found->get_array() : nullptr;
}

const json::array* ArrayAt(const json::object* parent, std::string_view key) {
    if (parent == nullptr) {
        return nullptr;
    }
    const auto* found = parent->if_contains(key);
    return found && found->is_array() ? &found->get_array() : nullptr;
}

json::object* RoundObject(json::object& document, std::string_view round) {
    auto* gamePlay = ObjectAt(document, model::fields::GamePlay);
    auto* rounds = gamePlay ? ObjectAt(*gamePlay, model::fields::GameRounds) : nullptr;
    return rounds ? ObjectAt(*rounds, round) : nullptr;
}

const json::object* RoundObject(const json::object& document, std::string_view round) {
    const auto* gamePlay = ObjectAt(document, model::fields::GamePlay);
    const auto* rounds = gamePlay ? ObjectAt(*gamePlay, model::fields::GameRounds) : nullptr;
    return rounds ? ObjectAt(*rounds, round) : nullptr;
}

json::array* CharactersOf(json::object& document) {
    return ArrayAt(ObjectAt(document, model::fields::GamePlay), model::fields::Characters);
}

const json::array* CharactersOf(const json::object& document) {
    return ArrayAt(ObjectAt(document, model::fields::GamePlay), model::fields::Characters);
}

bool IsOver(GameRoundStatus status) {
    return status == GameRoundStatus::GOOD_TEAM_WINS || status == GameRoundStatus::BAD_TEAM_WINS;
}

// An empty id is never seated, which leaves the empty ViewerKey free to stand for everyone who is
// not.
bool IsSeated(const model::Room& room, std::string_view userId) {
    return !userId.empty() && room.Players &&
           std::any_of(room.Players->begin(), room.Players->end(),
                       [&](const model::Player& player) { return player.UserId == userId; });
}

// The phase of the game the document holds, also in the lobby after it (a stopped game's
// state stays in the document); none when it cannot be derived.
std::optional<GameRoundStatus> GamePhase(const model::Room& room) {
    try {
        if (!room.InGame) {
            // The flag is set on a copy, so the room kept in StoredGame stays as it was stored.
            auto game = room;
            game.InGame = true;
            return model::getGameRoundStatus(game);
        }
        return model::getGameRoundStatus(room);
    } catch (const model::RoomStateError&) {
        // VeilFor answers a missing phase by hiding every role and vote, even from seated players.
        return std::nullopt;
    }
}

// A non-member, or a document whose game cannot be read: no roles, no votes.
Veil VeilOfEverything(const model::Room& room) {
    Veil veil;
    veil.Record = RecordSight::Stranger;
    const auto& characters = room.GamePlay->Characters;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        veil.Roles.push_back(
            {characters[i].UserId, model::CharacterValue(model::HiddenRole::Unknown), i});
    }
    for (const auto& [key, round] : room.GamePlay->GameRounds) {
        if (round.AcceptOrReject) {
            veil.Anonymous.push_back({key, kAcceptOrReject, false});
        }
        if (round.PassFail) {
            veil.Anonymous.push_back({key, kPassFail, false});
        }
    }
    return veil;
}

// Gives a slot to each Characters entry except the viewer's own, and none at all once a team has
// won. The placeholder is chosen for this viewer, from what their role may know of the other one,
// so a veil made for one player must not be used for another.
void VeilRoles(const model::Room& room, GameRoundStatus status, std::string_view viewerId,
               Veil& veil) {
    if (IsOver(status)) {
        return;
    }
    const auto viewer = model::CharacterOfUser(room, std::string(viewerId));
    const bool hunt = status == GameRoundStatus::MERLIN_SELECT;
    const auto& characters = room.GamePlay->Characters;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto& entry = characters[i];
        if (entry.UserId == viewerId) {
            continue;
        }
        const auto seen = static_cast<GameCharacter>(entry.Character);
        // The Assassin acts in the open while hunting Merlin.
        if (hunt && seen == GameCharacter::Assassin) {
            continue;
        }
        // A member without a role (seated after the game was dealt) knows nothing.
        const auto sight = viewer ? model::SightDuringGame(
                                        static_cast<GameCharacter>(viewer->Character), seen, false)
                                  : model::RoleSight{};
        const auto placeholder = model::HiddenRoleFor(sight, hunt && !model::IsGood(seen));
        veil.Roles.push_back({entry.UserId, model::CharacterValue(placeholder), i});
    }
}

// Hides only the value of a vote. The voter's id stays in the list as the key, so the viewer can
// still tell who has voted, and their own vote gets no slot.
void VeilOthersVotes(const std::string& round, std::string_view list,
                     const std::optional<model::VoteList>& votes, std::string_view viewerId,
                     Veil& veil) {
    if (!votes) {
        return;
    }
    for (const auto& element : *votes) {
        for (const auto& [voter, value] : element) {
            if (voter != viewerId) {
                veil.Votes.push_back({round, list, voter});
            }
        }
    }
}

// The number of a round key "1" to "5"; 0 for any other key.
std::int32_t RoundNumber(const std::string& key) {
    for (std::int32_t round = 1; round <= model::RoundsPerGame; ++round) {
        if (key == model::paths::RoundKey(round)) {
            return round;
        }
    }
    return 0;
}

// A quest is finished when its list has exactly as many elements as getMaxPlayerRound asks for at
// this table size and round. A round without PassFail is not finished, and missing Players count
// as a table of zero.
bool IsFinishedQuest(const model::Room& room, const std::string& key,
                     const model::GameRound& round) {
    const auto seated = static_cast<std::int32_t>(room.Players ? room.Players->size() : 0);
    return round.PassFail && static_cast<std::int32_t>(round.PassFail->size()) ==
                                 model::getMaxPlayerRound(seated, RoundNumber(key));
}

using PreparedLists = std::map<std::string, json::value, std::less<>>;

void VeilVotes(const model::Room& room, const PreparedLists& finishedQuests,
               std::string_view viewerId, Veil& veil) {
    const auto seated = static_cast<std::int32_t>(room.Players ? room.Players->size() : 0);
    for (const auto& [key, round] : room.GamePlay->GameRounds) {
        // This vote is secret only while it runs. With five seated and four votes in, every value
        // but the viewer's own is hidden; the fifth vote makes the sizes equal, no slot is made,
        // and names and values appear as stored.
        if (round.AcceptOrReject &&
            static_cast<std::int32_t>(round.AcceptOrReject->size()) != seated) {
            VeilOthersVotes(key, kAcceptOrReject, round.AcceptOrReject, viewerId, veil);
        }
        if (!round.PassFail) {
            continue;
        }
        // A quest vote stays secret after the quest too: while it runs, names are shown without
        // the others' values, and once finished, values are shown without names. The two are never
        // shown together for another player.
        if (IsFinishedQuest(room, key, round)) {
            const auto prepared = finishedQuests.find(key);
            veil.Anonymous.push_back(
                {key, kPassFail, true,
                 prepared == finishedQuests.end() ? nullptr : &prepared->second});
        } else {
            VeilOthersVotes(key, kPassFail, round.PassFail, viewerId, veil);
        }
    }
}

}  // namespace

// What every view of one stored version is worked out from; read once per version.
struct StoredGame {
    // NoGame hides nothing, Unreadable hides GamePlay as a whole, and Game is veiled slot by slot.
    enum class Kind { NoGame, Unreadable, Game };
    Kind What = Kind::NoGame;
    model::Room Room;
    // With Kind::Game, none means that the phase could not be derived.
    std::optional<GameRoundStatus> Status;
    // Finished quests as every seated player sees them, by round key.
    PreparedLists FinishedQuests;
};

namespace {

json::value AnonymousListOf(const json::array& stored, bool showsValues);

// Sorts each finished quest once, so that the veils of all seated players can point at the same
// list. A round left out here does no harm: its slot gets no prepared list and ApplyVeil builds
// one itself.
void PrepareFinishedQuests(const json::object& stored, StoredGame& game) {
    for (const auto& [key, round] : game.Room.GamePlay->GameRounds) {
        if (!IsFinishedQuest(game.Room, key, round)) {
            continue;
        }
        if (const auto* list = ArrayAt(RoundObject(stored, key), kPassFail)) {
            game.FinishedQuests.emplace(key, AnonymousListOf(*list, true));
        }
    }
}

StoredGame ReadStoredGame(const json::object& stored) {
    StoredGame game;
    const auto* gamePlay = stored.if_contains(model::fields::GamePlay);
    if (gamePlay == nullptr || gamePlay->is_null()) {
        return game;
    }
    try {
        game.Room = model::RoomFromJson(stored);
    } catch (const model::DocumentFormatError&) {
        game.What = StoredGame::Kind::Unreadable;
        return game;
    }
    if (game.Room.GamePlay) {
        game.What = StoredGame::Kind::Game;
        game.Status = GamePhase(game.Room);
        PrepareFinishedQuests(stored, game);
    }
    return game;
}

// Everyone who is not seated sees the same view; a seated player sees their own.
std::string ViewerKey(const StoredGame& game, std::string_view viewerId) {
    // A sit-in sees exactly what its seat's player sees, and shares that player's view.
    viewerId = model::PlaysAs(game.Room, viewerId);
    return game.What == StoredGame::Kind::Game && IsSeated(game.Room, viewerId)
               ? std::string(viewerId)
               : std::string();
}

Veil VeilFor(const StoredGame& game, std::string_view viewerId) {
    viewerId = model::PlaysAs(game.Room, viewerId);
    if (game.What == StoredGame::Kind::NoGame) {
        return {};
    }
    if (game.What == StoredGame::Kind::Unreadable) {
        // Unreadable game state: hidden whole.
        Veil veil;
        veil.Anonymous.push_back({"", "", false});
        return veil;
    }
    if (!IsSeated(game.Room, viewerId) || !game.Status) {
        return VeilOfEverything(game.Room);
    }
    Veil veil;
    VeilRoles(game.Room, *game.Status, viewerId, veil);
    VeilVotes(game.Room, game.FinishedQuests, viewerId, veil);
    veil.Record = IsOver(*game.Status) ? RecordSight::Whole : RecordSight::WithoutRoles;
    return veil;
}

// Recognizes the marker slot VeilFor makes for unreadable game state. No other slot can be
// mistaken for it, because those name kAcceptOrReject or kPassFail as their list.
bool IsUnreadable(const Veil& veil) {
    return veil.Anonymous.size() == 1 && veil.Anonymous.front().List.empty();
}

// Makes one element per vote, all under the same AnonymousVoter key, and drops elements that are
// no objects. Stored votes a: false, b: true, c: false become true, false, false when values are
// shown, and three nulls when they are not, so the number of votes stays visible either way. A
// value that is no bool counts as HiddenVoteReadsAs.
json::value AnonymousListOf(const json::array& stored, bool showsValues) {
    std::vector<bool> values;
    for (const auto& element : stored) {
        if (!element.is_object()) {
            continue;
        }
        for (const auto& vote : element.get_object()) {
            values.push_back(vote.value().is_bool() ? vote.value().get_bool()
                                                    : model::HiddenVoteReadsAs);
        }
    }
    // Passes first: the order tells nothing of who voted when.
    std::stable_sort(values.begin(), values.end(), [](bool a, bool b) { return a && !b; });
    json::array list;
    for (const bool value : values) {
        json::object element;
        element[model::AnonymousVoter] = showsValues ? json::value(value) : json::value(nullptr);
        list.emplace_back(std::move(element));
    }
    return list;
}

model::GameRecord RecordAsSeen(model::GameRecord record, RecordSight sight) {
    if (sight == RecordSight::Whole) {
        return record;
    }
    record.Roles.clear();
    if (sight == RecordSight::Stranger) {
        for (auto& team : record.Teams) {
            team.Votes.clear();
        }
        record.Battles.clear();
        record.Ending.reset();
    }
    return record;
}

void VeilRecord(RecordSight sight, json::object& document) {
    auto* gamePlay = ObjectAt(document, model::fields::GamePlay);
    auto* record = gamePlay ? gamePlay->if_contains(model::fields::Record) : nullptr;
    if (sight == RecordSight::Whole || record == nullptr || record->is_null()) {
        return;
    }
    try {
        *record = model::ToJson(RecordAsSeen(model::GameRecordFromJson(*record), sight));
    } catch (const model::DocumentFormatError&) {
        *record = nullptr;  // what cannot be read cannot be sorted into seen and unseen
    }
}

void ApplyVeil(const Veil& veil, json::object& document) {
    if (IsUnreadable(veil)) {
        document[model::fields::GamePlay] = nullptr;
        return;
    }
    VeilRecord(veil.Record, document);
    if (auto* characters = CharactersOf(document)) {
        for (const auto& slot : veil.Roles) {
            auto* fields =
                slot.Index < characters->size() ? (*characters)[slot.Index].if_object() : nullptr;
            const auto* userId = fields ? fields->if_contains(model::fields::UserId) : nullptr;
            if (userId && userId->is_string() && userId->get_string() == slot.UserId) {
                (*fields)[model::fields::Character] = slot.Shown;
            }
        }
    }
    for (const auto& slot : veil.Votes) {
        auto* list = ArrayAt(RoundObject(document, slot.Round), slot.List);
        if (list == nullptr) {
            continue;
        }
        for (auto& element : *list) {
            if (auto* vote =
                    element.is_object() ? element.get_object().if_contains(slot.Voter) : nullptr) {
                *vote = nullptr;
            }
        }
    }
    for (const auto& slot : veil.Anonymous) {
        auto* round = RoundObject(document, slot.Round);
        if (auto* list = ArrayAt(round, slot.List)) {
            (*round)[slot.List] =
                slot.Prepared ? *slot.Prepared : AnonymousListOf(*list, slot.ShowsValues);
        }
    }
}

// A list as a client writes it back after reading it into the model, where a hidden vote
// reads as HiddenVoteReadsAs.
json::value AsReadByModel(json::value list) {
    // Expects a list made by AnonymousListOf, where every element is an object. If that list shows
    // its values it holds no null and comes back unchanged.
    for (auto& element : list.get_array()) {
        for (auto& vote : element.get_object()) {
            if (vote.value().is_null()) {
                vote.value() = model::HiddenVoteReadsAs;
            }
        }
    }
    return list;
}

// The message names only the kind of hidden data, so a refusal tells nothing about the stored
// value.
[[noreturn]] void RefuseHiddenWrite(std::string_view what) {
    throw protocol::ServiceError(protocol::ErrorCode::PermissionDenied,
                                 "permission denied: " + std::string(what) +
                                     " is hidden from this player and cannot be written");
}

std::optional<json::value> StoredRoleOf(const json::object& stored, std::string_view userId) {
    if (const auto* characters = CharactersOf(stored)) {
        for (const auto& entry : *characters) {
            const auto* fields = entry.if_object();
            const auto* id = fields ? fields->if_contains(model::fields::UserId) : nullptr;
            if (id && id->is_string() && id->get_string() == userId) {
                if (const auto* character = fields->if_contains(model::fields::Character)) {
                    return *character;
                }
            }
        }
    }
    return std::nullopt;
}

// Returns a copy of the voter's first vote in the list, or none when any step of the path is
// missing.
std::optional<json::value> StoredVoteOf(const json::object& stored, const HiddenVoteSlot& slot) {
    if (const auto* list = ArrayAt(RoundObject(stored, slot.Round), slot.List)) {
        for (const auto& element : *list) {
            if (const auto* vote =
                    element.is_object() ? element.get_object().if_contains(slot.Voter) : nullptr) {
                return *vote;
            }
        }
    }
    return std::nullopt;
}

void RestoreRoles(const Veil& veil, const json::object& stored, json::object& written) {
    auto* characters = CharactersOf(written);
    if (characters == nullptr) {
        return;
    }
    for (auto& entry : *characters) {
        auto* fields = entry.if_object();
        const auto* userId = fields ? fields->if_contains(model::fields::UserId) : nullptr;
        if (userId == nullptr || !userId->is_string()) {
            continue;
        }
        for (const auto& slot : veil.Roles) {
            if (slot.UserId != userId->get_string()) {
                continue;
            }
            auto* character = fields->if_contains(model::fields::Character);
            const auto real = StoredRoleOf(stored, slot.UserId);
            if (character == nullptr || !real) {
                continue;
            }
            const bool asShown = character->is_int64() && character->get_int64() == slot.Shown;
            if (!asShown) {
                RefuseHiddenWrite("a role");
            }
            *character = *real;
        }
    }
}

// Puts single hidden votes back first, voter by voter, and then whole anonymous lists. Any
// mismatch throws, so the half-restored document never reaches the caller.
void RestoreVotes(const Veil& veil, const json::object& stored, json::object& written) {
    for (const auto& slot : veil.Votes) {
        auto* list = ArrayAt(RoundObject(written, slot.Round), slot.List);
        const auto real = StoredVoteOf(stored, slot);
        if (list == nullptr || !real) {
            continue;
        }
        for (auto& element : *list) {
            auto* vote =
                element.is_object() ? element.get_object().if_contains(slot.Voter) : nullptr;
            if (vote == nullptr) {
                continue;
            }
            // Null as shown, or the value the model reads a hidden vote as.
            const bool asShown = vote->is_null() ||
                                 (vote->is_bool() && vote->get_bool() == model::HiddenVoteReadsAs);
            if (!asShown) {
                RefuseHiddenWrite("another player's vote");
            }
            *vote = *real;
        }
    }
    for (const auto& slot : veil.Anonymous) {
        auto* round = RoundObject(written, slot.Round);
        const auto* storedList = ArrayAt(RoundObject(stored, slot.Round), slot.List);
        if (round == nullptr || storedList == nullptr) {
            continue;
        }
        const auto* list = round->if_contains(slot.List);
        // Built anew from the stored list, so the comparison does not depend on what the writer
        // says they were shown.
        const auto shown = AnonymousListOf(*storedList, slot.ShowsValues);
        // Anonymous elements do not tell whose vote they are, so the list can only be accepted or
        // refused as a whole. It may come back as shown or as the model reads it, with nulls
        // turned into HiddenVoteReadsAs. Leaving the list out of a round that is still there is
        // refused too.
        if (list == nullptr || (*list != shown && *list != AsReadByModel(shown))) {
            RefuseHiddenWrite("a vote list");
        }
        (*round)[slot.List] = *storedList;
    }
}

const json::value* RecordIn(const json::object& document) {
    const auto* gamePlay = ObjectAt(document, model::fields::GamePlay);
    const auto* record = gamePlay ? gamePlay->if_contains(model::fields::Record) : nullptr;
    return record && !record->is_null() ? record : nullptr;
}

// The same record once read, as a client that read it into its model writes it back.
bool SameRecord(const json::value* a, const json::value* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    try {
        return model::GameRecordFromJson(*a) == model::GameRecordFromJson(*b);
    } catch (const model::DocumentFormatError&) {
        return *a == *b;
    }
}

// The record is the server's: written back as shown, it keeps what is stored.
void RestoreRecord(const json::object& stored, const json::object& shown, json::object& written) {
    auto* gamePlay = ObjectAt(written, model::fields::GamePlay);
    const auto* storedGamePlay = ObjectAt(stored, model::fields::GamePlay);
    if (gamePlay == nullptr || storedGamePlay == nullptr) {
        return;
    }
    if (!SameRecord(RecordIn(written), RecordIn(shown))) {
        throw protocol::ServiceError(protocol::ErrorCode::PermissionDenied,
                                     "permission denied: GamePlay.Record is written by the "
                                     "server only");
    }
    // Stored as it was, a missing key included, so that a write changing nothing else is none.
    if (const auto* record = storedGamePlay->if_contains(model::fields::Record)) {
        (*gamePlay)[model::fields::Record] = *record;
    } else {
        gamePlay->erase(model::fields::Record);
    }
}

json::object ViewOf(const json::object& stored, const Veil& veil) {
    if (veil.Empty()) {
        return stored;
    }
    // The stored document is shared with other viewers, so the blanking is done on a copy.
    json::object view = stored;
    ApplyVeil(veil, view);
    return view;
}

}  // namespace

json::object RoomViewFor(const json::object& stored, std::string_view viewerId) {
    const auto game = ReadStoredGame(stored);
    return ViewOf(stored, VeilFor(game, viewerId));
}

json::object MergeWrittenView(const json::object& stored, const json::object& shown,
                              json::object written, std::string_view viewerId) {
    const auto game = ReadStoredGame(stored);
    const auto veil = VeilFor(game, viewerId);
    if (veil.Empty()) {
        return written;
    }
    if (IsUnreadable(veil)) {
        // Nothing the writer could see of the game: keep the stored game state.
        if (written.if_contains(model::fields::GamePlay) != nullptr &&
            written[model::fields::GamePlay] != shown.at(model::fields::GamePlay)) {
            RefuseHiddenWrite("the game state");
        }
        written[model::fields::GamePlay] = stored.at(model::fields::GamePlay);
        return written;
    }
    RestoreRoles(veil, stored, written);
    RestoreVotes(veil, stored, written);
    RestoreRecord(stored, shown, written);
    return written;
}

RoomViews::RoomViews() = default;
RoomViews::~RoomViews() = default;

std::shared_ptr<RoomViews::Version> RoomViews::VersionOf(const DocumentState& stored) const {
    // Every listener of a version asks in turn: the document is read once per version.
    const std::string document = stored.Collection + "/" + stored.Id;
    std::shared_ptr<Version> version;
    {
        MutexLock lock(mutex_);
        if (const auto found = latest_.find(document);
            found != latest_.end() && found->second->Number == stored.Version) {
            version = found->second;
        }
    }
    if (!version) {
        // Read outside the lock, so that rooms do not wait for each other.
        auto made = std::make_shared<Version>();
        made->Number = stored.Version;
        made->Game = std::make_shared<const StoredGame>(ReadStoredGame(stored.Data));
        MutexLock lock(mutex_);
        if (latest_.size() > kMaxCachedDocuments) {
            latest_.clear();
        }
        auto& slot = latest_[document];
        if (!slot || slot->Number < made->Number) {
            slot = made;
        }
        version = slot->Number == made->Number ? slot : made;
    }
    return version;
}

std::optional<std::string> RoomViews::ViewKey(const Recipient& recipient,
                                              const DocumentState& stored) const {
    // Other collections and documents that do not exist are not veiled, so all their recipients
    // share one key. ViewFor makes the same test and must keep agreeing with it.
    if (stored.Collection != model::paths::RoomCollection || !stored.Exists) {
        return std::string();
    }
    return ViewerKey(*VersionOf(stored)->Game, recipient.UserId);
}

Object RoomViews::ViewFor(const Recipient& recipient, const DocumentState& stored) const {
    if (stored.Collection != model::paths::RoomCollection || !stored.Exists) {
        return stored.Data;
    }
    const auto version = VersionOf(stored);
    // A seated player's view goes to their own connections only: made for each, as a copy of
    // the stored data would be. Everyone else shares one view, made once.
    if (!ViewerKey(*version->Game, recipient.UserId).empty()) {
        return ViewOf(stored.Data, VeilFor(*version->Game, recipient.UserId));
    }
    MutexLock lock(version->Mutex);
    if (!version->StrangerView) {
        version->StrangerView = ViewOf(stored.Data, VeilFor(*version->Game, {}));
    }
    return *version->StrangerView;
}

Object RoomViews::MergeWrite(const Recipient& writer, const DocumentState& stored,
                             const Object& shown, Object written) const {
    if (stored.Collection != model::paths::RoomCollection || !stored.Exists) {
        return written;
    }
    // A changed hidden value leaves here as a PermissionDenied ServiceError, so the caller gets no
    // document to store.
    return MergeWrittenView(stored.Data, shown, std::move(written), writer.UserId);
}

}  // namespace valskarn::server::views
