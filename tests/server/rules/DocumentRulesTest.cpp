/*
 * Checks which writes of a room document a client is allowed to make. Judge hands
 * CheckDocumentWrite the caller with the document as it was before and after a write, and the
 * tests compare the verdict with the expected one. RoomFlow covers the admitted side: it holds one
 * document and carries it move by move through a lobby and a whole game, so Create has to come
 * first and each move builds on the last. The table covers single writes, each derived from a few
 * prepared documents and marked as refused or admitted. Separate tests then pin the wording of
 * refusals, the moves of a bot sitting in for a player, and the limits of the pacing options.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RoomDocuments.hpp"
#include "model/Phase.hpp"
#include "server/rules/DocumentRules.hpp"

namespace valskarn::server::rules {
namespace {

using namespace testing;
namespace paths = model::paths;

// The server issued ROOM01 to u0.
bool IssuedToOwner(std::string_view roomId, std::string_view userId) {
    // Both parts must match, so a creation by u5 is refused under this id even when the document
    // names u5 consistently as its only player and owner.
    return roomId == "ROOM01" && userId == User(0);
}

// An empty `before` means the document is being created, and an empty `after` means it is being
// deleted. The caller is passed as a plain user id, and the empty id stands for someone who has
// not signed in.
RuleVerdict Judge(const std::string& user, const std::optional<json::object>& before,
                  const std::optional<json::object>& after) {
    // The document id is fixed to ROOM01, so a document whose RoomId says otherwise, such as
    // OTHER1, disagrees with the place it is written to.
    return CheckDocumentWrite(Caller{user, false}, "room", "ROOM01", before, after, IssuedToOwner);
}

// ---- every write of the services' flows is admitted -------------------------------------------

// One room, written the way the room service and the game moves write it. Every client write
// must be admitted; the game functions' writes are applied without judgement.
class RoomFlow {
public:
    // A client write: the store applies the queued updates, then the rules judge the result.
    void Write(const std::string& user, const Updates& updates) {
        // The result goes into a separate object because the rules compare two whole documents.
        // `doc_` must still hold the old state when Judge runs.
        auto after = Apply(*doc_, updates);
        const auto verdict = Judge(user, doc_, after);
        // This is an expectation and not an assertion, so a refused write is reported and then
        // stored all the same. The moves after it still start from the state they count on, and
        // one refusal does not set off a row of misleading ones.
        EXPECT_TRUE(verdict.IsAllowed()) << "write by " << user << " refused: " << verdict.Reason();
        doc_ = std::move(after);
    }
    // Puts the first document in place. Every other method reads `*doc_`, which is empty until
    // this has run.
    void Create(const model::Room& room) {
        const auto after = Doc(room);
        // The creator is taken to be the first player, so the room passed in needs a player list
        // with at least one entry.
        const auto verdict = Judge(room.Players->front().UserId, std::nullopt, after);
        EXPECT_TRUE(verdict.IsAllowed()) << "creation refused: " << verdict.Reason();
        doc_ = after;
    }
    // Skips Judge because the same changes would be refused to a client: the table below has even
    // the owner turned away when setting or clearing InGame.
    void ServerWrite(const Updates& updates) { doc_ = Apply(*doc_, updates); }

    // Builds a fresh model from the stored JSON on each call. Changing the returned room does not
    // touch the document; a change takes effect only through Write or ServerWrite.
    model::Room Room() const { return RoomOf(*doc_); }
    // Needs a started game, since GamePlay is read without a check. The helpers built on it, such
    // as Key and the game moves, share that condition.
    std::int32_t Round() const { return Room().GamePlay->CurrentRound; }
    // Uses `at`, so a current round without a stored record throws instead of quietly yielding an
    // empty round.
    model::GameRound CurrentRound() const { return Room().GamePlay->GameRounds.at(Key()); }
    std::string Key() const { return paths::RoundKey(Round()); }
    model::GameRoundStatus Phase() const { return model::getGameRoundStatus(Room()); }

    // ---- the room service
    void Join(const std::string& user, const std::string& name) {
        // A copy of the whole list, since the list is written back as one value. The rules then
        // have to work out from the two lists what the caller really changed.
        auto players = *Room().Players;
        // The owner is recognised here by holding the first seat, which fits these flows because
        // none of them hands the role to another seat.
        const auto owner = players.front().UserId == user;
        // The search finishes before anything is added to the list, because `push_back` may move
        // the entries and leave the iterator dangling.
        auto found = std::find_if(players.begin(), players.end(),
                                  [&](const model::Player& p) { return p.UserId == user; });
        if (owner) {
            // The owner's entry is replaced as a whole and RoomOwner is written along with it.
            // Changing one without the other would leave two versions of the owner, which the
            // table shows to be refused.
            players.front() = {name, user, true, true};
            Write(user, {{"Players", PlayersJson(players)},
                         {"RoomOwner", model::ToJson(players.front())}});
        } else if (found != players.end()) {
            // Someone already seated gets a new name only; the remaining fields keep their values.
            // Appending here instead would seat the same id twice, which is refused.
            found->Name = name;
            Write(user, {{"Players", PlayersJson(players)}});
        } else {
            // A newcomer goes to the end of the list. An entry put between existing seats would
            // shift the players behind it, and the table has such a join refused.
            players.push_back({name, user, true, false});
            Write(user, {{"Players", PlayersJson(players)}});
        }
    }
    // Sets the flag on the entry with the user's id and writes the list as that same user, since a
    // member may not change the ready flag of another. For an id that is not seated the list is
    // written back unchanged.
    void MakeReady(const std::string& user, bool ready) {
        auto players = *Room().Players;
        for (auto& player : players) {
            if (player.UserId == user) {
                player.IsReady = ready;
                break;
            }
        }
        Write(user, {{"Players", PlayersJson(players)}});
    }
    // The write is made in the owner's name, not in that of the removed player. The same removal
    // by a member is refused, even when members remove themselves.
    void Kick(const std::string& owner, const std::string& user) {
        auto players = *Room().Players;
        std::erase_if(players, [&](const model::Player& p) { return p.UserId == user; });
        Write(owner, {{"Players", PlayersJson(players)}});
    }

    // ---- the game moves
    void SelectPlayers(const std::string& user, const std::vector<std::string>& ids) {
        // Replaces the whole selection each time, so `ids` must hold the complete team picked so
        // far and not just the latest addition.
        Write(user, {{paths::SelectedPlayers(Round()), Ids(ids)}});
    }
    void SelectPlayersFinished(const std::string& user) {
        // The list may not exist yet in a new round, so a missing one counts as empty and the
        // crown holder's own accept becomes the first vote.
        auto votes = CurrentRound().AcceptOrReject.value_or(model::VoteList{});
        votes.push_back(model::MakeVote(user, true));
        // Confirming and the crown holder's accept travel in one write. The crown holder therefore
        // has no separate vote to cast later, and PlayTeam leaves them out of its voting loop.
        Write(user, {{paths::SelectFinished(Round()), true},
                     {paths::AcceptOrReject(Round()), Votes(votes)}});
    }
    // Reads the stored list again for every vote and appends to it, so earlier votes come back
    // unchanged and in order. With three votes stored, the write carries those three followed by
    // the new one.
    void AcceptOrReject(const std::string& user, bool accept) {
        auto votes = CurrentRound().AcceptOrReject.value_or(model::VoteList{});
        votes.push_back(model::MakeVote(user, accept));
        Write(user, {{paths::AcceptOrReject(Round()), Votes(votes)}});
    }
    // Works like the team vote but on the PassFail list, and has its place only after the team
    // vote is complete and the team accepted.
    void PassOrFail(const std::string& user, bool pass) {
        auto votes = CurrentRound().PassFail.value_or(model::VoteList{});
        votes.push_back(model::MakeVote(user, pass));
        Write(user, {{paths::PassFail(Round()), Votes(votes)}});
    }
    void IncrementSkipCountAndChangeIsTurn(const std::string& owner) {
        // Read once so that all the paths below name the same round.
        const auto r = Round();
        // PassedCrown is evaluated before Write starts, so it looks at the crown as it stands
        // before the skip. The crown, the cleared votes and team, and the count must change
        // together: the table refuses the skip when the crown stays put or the rejected team is
        // kept.
        Write(owner, {{std::string(paths::Characters), Characters(PassedCrown())},
                      {paths::AcceptOrReject(r), nullptr},
                      {paths::PassFail(r), nullptr},
                      {paths::SelectedPlayers(r), nullptr},
                      {paths::SelectFinished(r), false},
                      {paths::SkipCount(r), Increment{}}});
    }
    // Moves the crown and the round number in a single write, because advancing with the crown
    // left in place is refused. The finished round keeps its votes; wiping them while advancing is
    // refused as well.
    void IncrementCurrentRoundAndChangeIsTurn(const std::string& owner) {
        Write(owner, {{std::string(paths::Characters), Characters(PassedCrown())},
                      {std::string(paths::CurrentRound), Increment{}}});
    }
    // Picks the new crown holder by role and not by seat, unlike PassedCrown. It belongs after the
    // third passed round; during team selection the same handover is refused.
    void ChangeMerlinSelectCrown(const std::string& owner) {
        auto characters = Room().GamePlay->Characters;
        for (auto& entry : characters) {
            // Assigns the flag on every entry, so the previous holder loses it in the same pass
            // and no second crown is left behind.
            entry.IsTurn =
                entry.Character == static_cast<std::int32_t>(model::GameCharacter::Assassin);
        }
        Write(owner, {{std::string(paths::Characters), Characters(characters)}});
    }
    // Only names a player and ends nothing, so it may be repeated with another id until
    // MerlinSelectConfirm has been written.
    void MerlinSelect(const std::string& user, const std::string& merlinId) {
        Write(user, {{std::string(paths::MerlinId), json::value(merlinId)}});
    }
    void MerlinSelectConfirm(const std::string& user) {
        Write(user, {{std::string(paths::MerlinSelected), true}});
    }

    // A whole team: picked one tap at a time, confirmed, voted on by everyone else in seat
    // order (`rejects` of them reject), and, when accepted, passed by its members.
    void PlayTeam(const std::vector<std::string>& team, int rejects) {
        // Read once at the start, because the skip at the end of this method hands the crown on.
        // Everything before that is done in the name of this one holder.
        const auto crown = model::CrownHolder(Room())->UserId;
        std::vector<std::string> picked;
        for (const auto& member : team) {
            // Each tap sends the team so far: for u2, u3 and u4 the writes carry one, two and then
            // three ids. This makes the rules admit incomplete teams while the crown holder is
            // still picking.
            picked.push_back(member);
            SelectPlayers(crown, picked);
        }
        SelectPlayersFinished(crown);
        const auto seated = *Room().Players;
        for (const auto& player : seated) {
            if (player.UserId != crown) {
                // The counter drops with each voter and rejects while it is above zero. With the
                // crown on u2 and `rejects` at 3, u0, u1 and u3 reject at 3, 2 and 1, and u4
                // accepts at 0. Together with the crown holder's accept that makes two accepts to
                // three rejections.
                AcceptOrReject(player.UserId, rejects-- <= 0);
            }
        }
        // A fatal assertion leaves only this helper, not the test that called it, so the caller
        // goes on and its own check of the phase fails next.
        ASSERT_EQ(Phase(), model::GameRoundStatus::TEAM_SELECT_VOTE_FINISHED);
        if (model::IsTeamRejected(Room())) {
            // The skip clears the team and the votes, which puts the same round back into team
            // selection with the crown one seat further. No quest vote may follow, hence the
            // return.
            IncrementSkipCountAndChangeIsTurn(OwnerId());
            return;
        }
        // Only members vote on the quest, each in their own name, as a vote from a player off the
        // team is refused.
        for (const auto& member : team) {
            PassOrFail(member, true);
        }
    }

    // Takes the first seat as the owner instead of reading RoomOwner. That holds as long as a flow
    // does not hand the role over, as the handed-over cases further down do.
    std::string OwnerId() const { return Room().Players->front().UserId; }

private:
    // Returns the characters with the crown moved one seat on. The order comes from the player
    // list, while the flag sits on the character entries, so the two are matched by user id. It
    // needs a present crown holder and changes nothing in the stored document.
    std::vector<model::CharacterPlayerMap> PassedCrown() const {
        const auto room = Room();
        auto characters = room.GamePlay->Characters;
        const auto& players = *room.Players;
        const auto holder = model::CrownHolder(room)->UserId;
        std::size_t next = 0;
        for (std::size_t i = 0; i < players.size(); ++i) {
            if (players[i].UserId == holder) {
                // The remainder wraps the last seat round to the first: with five players and the
                // crown on u4, (4 + 1) % 5 gives 0, so u0 is next.
                next = (i + 1) % players.size();
            }
        }
        for (auto& entry : characters) {
            // Set for each entry, true or false, so exactly the next player's entry is flagged and
            // the old holder's flag is cleared.
            entry.IsTurn = entry.UserId == players[next].UserId;
        }
        return characters;
    }

    // The room as currently stored, empty until Create. Write also passes it to the rules as the
    // state before the change.
    std::optional<json::object> doc_;
};

// Runs the lobby in the order a real one might take, with each write judged against the result of
// the previous ones, so later steps also test what earlier ones left behind.
TEST(DocumentRulesFlow, LobbyCreateJoinReadyAndKickAreAdmitted) {
    RoomFlow flow;
    flow.Create(LobbyRoom(1));
    for (int i = 1; i <= 5; ++i) {
        flow.Join(User(i), "name" + std::to_string(i));  // new players
    }
    flow.Join(User(2), "renamed");  // an existing player
    flow.Join(User(0), "boss");     // the owner re-enters
    flow.MakeReady(User(1), true);
    flow.MakeReady(User(1), false);
    flow.MakeReady(User(1), true);
    flow.Kick(User(0), User(5));
    const auto room = flow.Room();
    // Six players were seated, u0 to u5, and the kick took one away.
    EXPECT_EQ(room.Players->size(), 5u);
    EXPECT_EQ(room.Players->front().Name, "boss");
    // The owner's second entry renamed the first seat to "boss", and RoomOwner has to have
    // followed it in full, not just by id.
    EXPECT_EQ(room.RoomOwner, room.Players->front());
    EXPECT_EQ((*room.Players)[2].Name, "renamed");
}

// Plays a game for five from an empty lobby to the end. The client moves pass through Write and
// must be admitted, and the phase is checked between teams so that a wrong turn shows up close to
// its cause.
TEST(DocumentRulesFlow, AWholeGameIsAdmittedMoveByMove) {
    RoomFlow flow;
    flow.Create(LobbyRoom(1));
    for (int i = 1; i < 5; ++i) {
        flow.Join(User(i), "name" + std::to_string(i));
        flow.MakeReady(User(i), true);
    }
    // startGame, as the function writes it.
    flow.ServerWrite({{"InGame", true}, {"GamePlay", model::ToJson(*StartedRoom(5).GamePlay)}});
    // Joining is closed to newcomers once the game runs, but a seated player may still write a new
    // name into their own entry.
    flow.Join(User(3), "again");  // a member re-enters during the game

    // Round 1 (team of 2): u1 picks, the team is accepted and passes.
    flow.PlayTeam({User(1), User(2)}, 1);
    // u0 rejects and the other four accept, so the team goes ahead. Both members pass the quest,
    // and that completes the round.
    ASSERT_EQ(flow.Phase(), model::GameRoundStatus::ROUND_FINISHED);
    // The owner makes this write, although the crown is what moves: from u1 to u2, who therefore
    // picks in round 2.
    flow.IncrementCurrentRoundAndChangeIsTurn(flow.OwnerId());

    // Round 2 (team of 3): u2's team is rejected, u3's passes.
    flow.PlayTeam({User(2), User(3), User(4)}, 3);
    // Three rejections against two accepts turned the team down, and PlayTeam has already written
    // the skip, so the round is back at picking instead of being finished.
    ASSERT_EQ(flow.Phase(), model::GameRoundStatus::TEAM_SELCTION);
    EXPECT_EQ(flow.CurrentRound().SkipCount, 1);
    // The crown moved from u2 to u3 with the skip, so u3 picks this team, and the round number is
    // still 2.
    flow.PlayTeam({User(0), User(1), User(3)}, 0);
    flow.IncrementCurrentRoundAndChangeIsTurn(flow.OwnerId());

    // Round 3 (team of 2): u4's team is rejected, the owner's passes: three passed rounds.
    flow.PlayTeam({User(4), User(2)}, 4);
    // After the rejection the crown wraps from u4 to u0, the owner, who then both picks and plays
    // in this team.
    flow.PlayTeam({User(0), User(1)}, 0);
    // The third passed round leads straight to the hunt for Merlin, so no further advance of the
    // round is written.
    ASSERT_EQ(flow.Phase(), model::GameRoundStatus::MERLIN_SELECT);

    // The crown goes to the Assassin (u4), who points at two players and confirms Merlin (u0).
    flow.ChangeMerlinSelectCrown(flow.OwnerId());
    // The first name is deliberately not the final one: it shows that a pick can still be replaced
    // before it is confirmed.
    flow.MerlinSelect(User(4), User(1));
    flow.MerlinSelect(User(4), User(0));
    flow.MerlinSelectConfirm(User(4));
    EXPECT_EQ(flow.Phase(), model::GameRoundStatus::BAD_TEAM_WINS);

    // stopGame, then the lobby works again.
    flow.ServerWrite({{"InGame", false}});
    // GamePlay is still in the document at this point. Clearing InGame alone must be enough for
    // the ready flag and the kick to be judged by lobby rules again.
    flow.MakeReady(User(2), false);
    flow.Kick(User(0), User(2));
    EXPECT_EQ(flow.Room().Players->size(), 4u);
}

// ---- one table of writes: what is refused and what is admitted --------------------------------

struct DocumentCase {
    // Also printed by the stream operator and in failure messages, so it should identify the row
    // without the documents.
    std::string description;
    // The user id the write is judged under; an empty string is a caller without a sign-in.
    std::string caller;
    // Empty for a creation. Otherwise it is the stored document that decides which phase the write
    // falls into.
    std::optional<json::object> before;
    // The complete document after the write, not just the changed fields. Empty for a deletion.
    std::optional<json::object> after;
    // The expected verdict, stated as a refusal: false means that the write must be admitted.
    bool refused;
};

// GoogleTest uses this to print a row as its parameter. Without it a failing row would be shown as
// raw bytes instead of by its description. It has to stay in the namespace of the type to be
// found.
std::ostream& operator<<(std::ostream& out, const DocumentCase& row) {
    return out << row.description;
}

// Leaves `doc` as it is and returns a changed copy, which lets many rows start from the same
// prepared document without affecting one another.
json::object With(const json::object& doc, const Updates& updates) {
    return Apply(doc, updates);
}

// Lets a row edit the player list through the model and get the JSON for it. The callback works on
// a copy, so `room` is unchanged, and the result replaces the whole Players value.
json::value PlayersWith(const model::Room& room,
                        const std::function<void(std::vector<model::Player>&)>& change) {
    auto players = *room.Players;
    change(players);
    return PlayersJson(players);
}

// Builds one element per voter in the order given. The order counts: stored votes have to come
// first and unchanged, with the caller's own vote after them.
json::value VotesOf(std::initializer_list<std::pair<std::string, bool>> votes) {
    model::VoteList list;
    for (const auto& [user, value] : votes) {
        list.push_back(model::MakeVote(user, value));
    }
    return Votes(list);
}

// Rounds 1 to 3 passed at a table of five, current round 3: the Assassin's turn to name Merlin.
model::Room MerlinSelectRoom() {
    auto room = StartedRoom(5);
    auto& game = *room.GamePlay;
    // Team sizes of 2, 3 and 2 are those of the first three rounds at a table of five, and u0 to
    // u2 supply all the members.
    const std::vector<std::vector<std::string>> teams = {
        {User(0), User(1)}, {User(0), User(1), User(2)}, {User(1), User(2)}};
    for (int round = 1; round <= 3; ++round) {
        auto& stored = game.GameRounds[paths::RoundKey(round)];
        stored.SelectedPlayers = teams[round - 1];
        stored.SelectFinished = true;
        // The vote lists are optional values, so each has to be created before votes can be
        // appended to it.
        stored.AcceptOrReject.emplace();
        for (int i = 0; i < 5; ++i) {
            stored.AcceptOrReject->push_back(model::MakeVote(User(i), true));
        }
        stored.PassFail.emplace();
        for (const auto& member : teams[round - 1]) {
            // Only the members of that round's team get a quest vote, all of them passes, so the
            // three rounds count as won.
            stored.PassFail->push_back(model::MakeVote(member, true));
        }
    }
    // Left at 3 and not moved to 4: the hunt follows the third passed round without another
    // advance, as in the full game above.
    game.CurrentRound = 3;
    return room;
}

// Builds the rows in three steps: the main list, the rows for a room whose owner is not in the
// first seat, and a row for each tested grace period. The prepared documents follow one round
// through its phases, so a row can take the phase it needs as its starting point.
std::vector<DocumentCase> DocumentCases() {
    const auto lobbyRoom = LobbyRoom(5);
    const auto lobby = Doc(lobbyRoom);
    // Ten players is a full room; the row that adds u10 as the eleventh is refused.
    const auto fullRoom = LobbyRoom(10);
    const auto full = Doc(fullRoom);
    const auto gameRoom = StartedRoom(5);  // crown on u1, round 1, team of 2
    const auto game = Doc(gameRoom);
    // Applies a path function to round 1, the current round in most of the game rows. It takes the
    // function itself, as in `r1(paths::SkipCount)`.
    const auto r1 = [](auto field) { return field(1); };
    // First link of a chain: each document below is made from an earlier one, so a change here
    // carries through to the confirmed, accepted, rejected and finished rounds.
    const auto picking = With(game, {{r1(paths::SelectedPlayers), Ids({User(1), User(2)})}});
    const auto confirmed = With(picking, {{r1(paths::SelectFinished), true},
                                          {r1(paths::AcceptOrReject), VotesOf({{User(1), true}})}});
    // Four accepts to one rejection. The list is given in full, because the update replaces the
    // stored one, and it keeps the crown holder's vote in front.
    const auto accepted =
        With(confirmed, {{r1(paths::AcceptOrReject), VotesOf({{User(1), true},
                                                              {User(0), true},
                                                              {User(2), true},
                                                              {User(3), true},
                                                              {User(4), false}})}});
    // Two accepts to three rejections, with every player having voted. This is the state in which
    // the owner may count a skip.
    const auto rejected =
        With(confirmed, {{r1(paths::AcceptOrReject), VotesOf({{User(1), true},
                                                              {User(0), false},
                                                              {User(2), false},
                                                              {User(3), false},
                                                              {User(4), true}})}});
    const auto merlin = Doc(MerlinSelectRoom());
    // The confirmation alone ends the game here; the rows that start from it check that neither
    // the pick nor the crown can be changed any more.
    const auto over = With(merlin, {{std::string(paths::MerlinSelected), true}});
    const std::string characters(paths::Characters);
    // Gives the crown to one user and takes it from everyone else. The roles come from `room`, not
    // from the document being changed, so the two must agree. gameRoom serves for the Merlin rows
    // too because both rooms start from `StartedRoom(5)`.
    const auto crownTo = [&](const model::Room& room, const std::string& user) {
        auto entries = room.GamePlay->Characters;
        for (auto& entry : entries) {
            entry.IsTurn = entry.UserId == user;
        }
        return Characters(entries);
    };
    auto newRoom = LobbyRoom(1);
    // Both members of the accepted team have passed, so round 1 is complete and the owner may
    // advance.
    const auto finished =
        With(accepted, {{r1(paths::PassFail), VotesOf({{User(1), true}, {User(2), true}})}});
    // The owner's complete advance: the crown goes from u1 to the next seat, u2, and the round
    // from 1 to 2. Rows apply it to different phases to show that the phase alone decides whether
    // it is admitted.
    const auto nextRound = [&](const json::object& doc) {
        return With(doc, {{characters, crownTo(gameRoom, User(2))},
                          {std::string(paths::CurrentRound), Increment{}}});
    };
    // The owner's complete skip, with the same fields that RoomFlow writes. Since the write itself
    // is well formed, the rows using it outside a rejected team are refused for their timing.
    const auto skipAndPass = [&](const json::object& doc) {
        return With(doc, {{characters, crownTo(gameRoom, User(2))},
                          {r1(paths::AcceptOrReject), nullptr},
                          {r1(paths::PassFail), nullptr},
                          {r1(paths::SelectedPlayers), nullptr},
                          {r1(paths::SelectFinished), false},
                          {r1(paths::SkipCount), Increment{}}});
    };

    // Each row reads description, caller, before, after, refused. Many refused rows sit next to an
    // admitted one that differs in a single respect, such as the caller or the phase; keep that
    // when adding rows, or a refusal may come from some other rule than the one described.
    std::vector<DocumentCase> cases = {
        // Creation.
        {"create a room as its owner", User(0), std::nullopt, Doc(newRoom), false},
        {"create a room naming someone else as owner", User(9), std::nullopt, Doc(newRoom), true},
        {"create a room under an id issued to someone else", User(5), std::nullopt,
         With(Doc(newRoom), {{"Players", PlayersWith(newRoom, [](auto& p) { p[0].UserId = "u5"; })},
                             {"RoomOwner", model::ToJson(model::Player{"name0", "u5", true, true})}}),
         true},
        {"create a room with a 9-character owner name", User(0), std::nullopt,
         With(Doc(newRoom), {{"Players", PlayersWith(newRoom, [](auto& p) { p[0].Name = "Bartholom"; })},
                             {"RoomOwner", model::ToJson(model::Player{"Bartholom", "u0", true, true})}}),
         true},
        {"create a room with two players", User(0), std::nullopt, Doc(LobbyRoom(2)), true},
        {"create a room already in a game", User(0), std::nullopt,
         With(Doc(newRoom), {{"InGame", true}}), true},
        {"create a room with game state", User(0), std::nullopt,
         With(Doc(newRoom), {{"GamePlay", model::ToJson(*gameRoom.GamePlay)}}), true},
        {"create a room whose RoomId is another id", User(0), std::nullopt,
         With(Doc(newRoom), {{"RoomId", "OTHER1"}}), true},
        {"create a room whose RoomOwner is not the first player", User(0), std::nullopt,
         With(Doc(newRoom), {{"RoomOwner.Name", "someone"}}), true},
        {"create a room with an unknown field", User(0), std::nullopt,
         With(Doc(newRoom), {{"Admin", true}}), true},
        {"overwrite an existing room with a room of one's own", User(9), lobby, Doc(newRoom), true},
        {"delete a room", User(0), lobby, std::nullopt, true},
        {"write without signing in", "", std::nullopt, Doc(newRoom), true},

        // Joining.
        {"join as a new player", User(5), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // LobbyRoom(5) seats u0 to u4, so u5 is the first id without a seat.
                           // The entry is the caller's own and goes to the end.
                           p.push_back({"new", User(5), true, false});
                       })}}),
         false},
        {"append someone else", User(5), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // The same entry as in the row before except for the id: u5 writes it,
                           // but it seats u6.
                           p.push_back({"new", User(6), true, false});
                       })}}),
         true},
        {"join a full room", User(10), full,
         With(full, {{"Players", PlayersWith(fullRoom, [](auto& p) {
                          // The ten seats are taken by u0 to u9, so this would be an eleventh
                          // player.
                          p.push_back({"new", User(10), true, false});
                      })}}),
         true},
        {"join a room in a game as a new player", User(5), game,
         With(game, {{"Players", PlayersWith(gameRoom, [](auto& p) {
                          // The very append that is admitted in the lobby; here the room is in a
                          // game.
                          p.push_back({"new", User(5), true, false});
                      })}}),
         true},
        {"join a second time", User(1), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // u1 already sits at index 1, so this would leave two entries with one
                           // id.
                           p.push_back({"again", User(1), true, false});
                       })}}),
         true},
        {"join at the front", User(5), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // Inserted at index 1, behind the owner. The first seat still matches
                           // RoomOwner, but u1 to u4 each move back by one.
                           p.insert(p.begin() + 1, {"new", User(5), true, false});
                       })}}),
         true},

        // Own entry.
        {"a member renames themselves during a game", User(3), game,
         With(game, {{"Players", PlayersWith(gameRoom, [](auto& p) { p[3].Name = "Xavier"; })}}),
         false},
        {"a member renames themselves to two characters", User(3), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p[3].Name = "Xa"; })}}),
         true},
        {"a member renames themselves to megabytes", User(3), lobby,
         With(lobby, {{"Players",
                       PlayersWith(lobbyRoom, [](auto& p) { p[3].Name = std::string(4096, 'x'); })}}),
         true},
        // The bot mark belongs to bots joining a room.
        {"a bot joins under the bot form", User(5), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // The mark is one character but three bytes in UTF-8, so this name has
                           // 7 characters and 9 bytes. That is as many bytes as the refused
                           // "Bartholom", so the two cannot be held to one limit counted in bytes.
                           p.push_back({"\u2699ASTRID", "u5", true, false});
                       })}}),
         false},
        {"a player joins with the bot mark but not the bot form", User(5), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // After the mark come a letter, a hyphen and a digit, where the
                           // admitted name above has six capital letters. The mark by itself does
                           // not make a name a bot's.
                           p.push_back({"\u2699A-1", "u5", true, false});
                       })}}),
         true},
        {"a member renames themselves into the bot form", User(3), lobby,
         With(lobby,
              {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p[3].Name = "\u2699Xavier"; })}}),
         true},
        {"create a room under the bot form", User(0), std::nullopt,
         With(Doc(newRoom),
              {{"Players", PlayersWith(newRoom, [](auto& p) { p[0].Name = "\u2699Boss"; })},
               {"RoomOwner", model::ToJson(model::Player{"\u2699Boss", "u0", true, true})}}),
         true},
        {"a player joins under a 9-character name", User(5), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // Nine letters, the same name that is refused at creation: the length
                           // limit holds for joining as well.
                           p.push_back({"Bartholom", "u5", true, false});
                       })}}),
         true},
        {"make another member ready", User(1), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p[2].IsReady = true; })}}),
         true},
        {"change one's own Online flag", User(1), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p[1].Online = false; })}}),
         true},
        {"change one's user id", User(1), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p[1].UserId = "u9"; })}}),
         true},
        {"add an unknown key to one's entry", User(1), lobby,
         With(lobby, {{"Players",
                       [&] {
                           // The entry is edited as JSON because the change is a key that the
                           // Player model has no field for. Index 1 is the caller's own seat, so
                           // the refusal is not about touching someone else's.
                           auto players = PlayersJson(*lobbyRoom.Players);
                           players.as_array()[1].as_object()["IsAdmin"] = true;
                           return players;
                       }()}}),
         true},
        {"swap seats", User(1), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { std::swap(p[1], p[2]); })}}),
         true},

        // Owner and kicks.
        {"the owner re-enters with a fresh entry", User(0), game,
         With(game, {{"Players", PlayersWith(gameRoom, [](auto& p) { p[0].Name = "boss"; })},
                     {"RoomOwner.Name", "boss"}}),
         false},
        {"the owner changes their own ready flag", User(0), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p[0].IsReady = false; })}}),
         false},
        {"the owner writes a RoomOwner unlike the first entry", User(0), lobby,
         With(lobby, {{"RoomOwner.Name", "boss"}}), true},
        {"a member takes the first seat as owner", User(1), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p[0] = p[1]; })},
                      {"RoomOwner", model::ToJson((*lobbyRoom.Players)[1])}}),
         true},
        {"a member rewrites RoomOwner", User(1), lobby,
         With(lobby, {{"RoomOwner", model::ToJson((*lobbyRoom.Players)[1])}}), true},
        {"the owner kicks a member", User(0), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p.erase(p.begin() + 2); })}}),
         false},
        {"a member kicks another", User(1), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p.erase(p.begin() + 2); })}}),
         true},
        {"a member leaves by removing themselves", User(2), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p.erase(p.begin() + 2); })}}),
         true},
        {"the owner kicks during a game", User(0), game,
         With(game, {{"Players", PlayersWith(gameRoom, [](auto& p) { p.erase(p.begin() + 2); })}}),
         true},
        {"the owner removes the owner's seat", User(0), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) { p.erase(p.begin()); })}}),
         true},
        {"the owner removes two members at once", User(0), lobby,
         With(lobby, {{"Players", PlayersWith(lobbyRoom, [](auto& p) {
                           // The end of the range is exclusive, so this removes the seats at index
                           // 1 and 2, u1 and u2. A kick may take away one player per write.
                           p.erase(p.begin() + 1, p.begin() + 3);
                       })}}),
         true},
        {"the owner empties the player list", User(0), lobby, With(lobby, {{"Players", nullptr}}),
         true},

        // Fields of the functions and of creation.
        {"the owner sets InGame", User(0), lobby, With(lobby, {{"InGame", true}}), true},
        {"the owner clears InGame", User(0), game, With(game, {{"InGame", false}}), true},
        {"change CreatedAt", User(0), lobby, With(lobby, {{"CreatedAt", 1}}), true},
        {"change Version", User(0), lobby, With(lobby, {{"Version", 12}}), true},
        {"change Options", User(0), lobby, With(lobby, {{"Options.Public", false}}), true},
        {"change RoomId", User(0), lobby, With(lobby, {{"RoomId", "OTHER1"}}), true},
        {"add an unknown field", User(0), lobby, With(lobby, {{"Secret", 1}}), true},
        {"create the game state in the lobby", User(0), lobby,
         With(lobby, {{"GamePlay", model::ToJson(*gameRoom.GamePlay)}}), true},
        {"drop the game state", User(0), game, With(game, {{"GamePlay", nullptr}}), true},
        {"change GameStarted", User(0), game, With(game, {{"GamePlay.GameStarted", false}}), true},
        {"change AnnonRejects", User(0), game, With(game, {{"GamePlay.AnnonRejects", true}}), true},
        {"change PassRoundCount", User(0), game, With(game, {{"GamePlay.PassRoundCount", 3}}),
         true},
        {"change FailRoundCount", User(0), game, With(game, {{"GamePlay.FailRoundCount", 3}}),
         true},
        {"change GamePlay.SkipCount", User(0), game, With(game, {{"GamePlay.SkipCount", Increment{}}}),
         true},
        {"add an unknown game field", User(0), game, With(game, {{"GamePlay.Winner", "evil"}}),
         true},
        {"add a sixth round", User(0), game,
         With(game, {{"GamePlay.GameRounds.6", model::ToJson(model::GameRound{})}}), true},

        // Team selection.
        {"the crown holder picks", User(1), game,
         With(game, {{r1(paths::SelectedPlayers), Ids({User(1), User(2)})}}), false},
        {"the crown holder clears the pick", User(1), picking,
         With(picking, {{r1(paths::SelectedPlayers), Ids({})}}), false},
        {"another player picks", User(2), game,
         With(game, {{r1(paths::SelectedPlayers), Ids({User(2)})}}), true},
        {"pick more than the round's team", User(1), game,
         With(game, {{r1(paths::SelectedPlayers), Ids({User(0), User(1), User(2)})}}), true},
        {"pick a stranger", User(1), game,
         With(game, {{r1(paths::SelectedPlayers), Ids({User(1), "stranger"})}}), true},
        {"pick a player twice", User(1), game,
         With(game, {{r1(paths::SelectedPlayers), Ids({User(1), User(1)})}}), true},
        {"pick for a later round", User(1), game,
         With(game, {{paths::SelectedPlayers(2), Ids({User(1)})}}), true},
        {"change the team after confirming", User(1), confirmed,
         With(confirmed, {{r1(paths::SelectedPlayers), Ids({User(3), User(4)})}}), true},
        {"another player confirms the team", User(2), picking,
         With(picking, {{r1(paths::SelectFinished), true}}), true},
        {"the crown holder confirms with their accept", User(1), picking, confirmed, false},
        {"the crown holder confirms a team short of the round's size", User(1),
         With(game, {{r1(paths::SelectedPlayers), Ids({User(1)})}}),
         With(game, {{r1(paths::SelectedPlayers), Ids({User(1)})},
                     {r1(paths::SelectFinished), true},
                     {r1(paths::AcceptOrReject), VotesOf({{User(1), true}})}}),
         true},
        {"the crown holder confirms an empty team", User(1), game,
         With(game, {{r1(paths::SelectFinished), true},
                     {r1(paths::AcceptOrReject), VotesOf({{User(1), true}})}}),
         true},

        // Votes.
        {"a member votes on the team", User(3), confirmed,
         With(confirmed, {{r1(paths::AcceptOrReject),
                           VotesOf({{User(1), true}, {User(3), false}})}}),
         false},
        {"vote in another player's name", User(3), confirmed,
         With(confirmed, {{r1(paths::AcceptOrReject),
                           VotesOf({{User(1), true}, {User(4), false}})}}),
         true},
        {"vote twice", User(1), confirmed,
         With(confirmed, {{r1(paths::AcceptOrReject),
                           VotesOf({{User(1), true}, {User(1), false}})}}),
         true},
        {"add two votes at once", User(3), confirmed,
         With(confirmed, {{r1(paths::AcceptOrReject),
                           VotesOf({{User(1), true}, {User(3), true}, {User(4), true}})}}),
         true},
        {"rewrite an earlier vote", User(3), confirmed,
         With(confirmed, {{r1(paths::AcceptOrReject),
                           VotesOf({{User(1), false}, {User(3), true}})}}),
         true},
        {"a vote element naming two voters", User(3), confirmed,
         With(confirmed, {{r1(paths::AcceptOrReject),
                           json::array{json::object{{User(1), true}},
                                       json::object{{User(3), true}, {User(4), true}}}}}),
         true},
        {"a stranger votes on the team", "stranger", confirmed,
         With(confirmed, {{r1(paths::AcceptOrReject),
                           VotesOf({{User(1), true}, {"stranger", true}})}}),
         true},
        {"vote before the team is confirmed", User(3), picking,
         With(picking, {{r1(paths::AcceptOrReject), VotesOf({{User(3), true}})}}), true},
        {"a team member votes on the quest", User(2), accepted,
         With(accepted, {{r1(paths::PassFail), VotesOf({{User(2), false}})}}), false},
        {"a player off the team votes on the quest", User(3), accepted,
         With(accepted, {{r1(paths::PassFail), VotesOf({{User(3), false}})}}), true},
        {"a quest vote before the team vote is complete", User(2), confirmed,
         With(confirmed, {{r1(paths::PassFail), VotesOf({{User(2), true}})}}), true},
        {"a quest vote on a rejected team", User(2), rejected,
         With(rejected, {{r1(paths::PassFail), VotesOf({{User(2), true}})}}), true},

        // The owner's moves.
        {"the owner counts a skip and passes the crown", User(0), rejected,
         With(rejected, {{characters, crownTo(gameRoom, User(2))},
                         {r1(paths::AcceptOrReject), nullptr},
                         {r1(paths::PassFail), nullptr},
                         {r1(paths::SelectedPlayers), nullptr},
                         {r1(paths::SelectFinished), false},
                         {r1(paths::SkipCount), Increment{}}}),
         false},
        {"the owner counts a skip without touching the crown", User(0), rejected,
         With(rejected, {{r1(paths::AcceptOrReject), nullptr},
                         {r1(paths::PassFail), nullptr},
                         {r1(paths::SelectedPlayers), nullptr},
                         {r1(paths::SkipCount), Increment{}}}),
         true},
        {"the owner counts a skip keeping the rejected team", User(0), rejected,
         With(rejected, {{characters, crownTo(gameRoom, User(2))},
                         {r1(paths::AcceptOrReject), nullptr},
                         {r1(paths::SkipCount), Increment{}}}),
         true},
        {"the owner counts a skip handing the crown to the Assassin", User(0), rejected,
         With(skipAndPass(rejected), {{characters, crownTo(gameRoom, User(4))}}), true},
        {"the owner counts a skip right after the start", User(0), game, skipAndPass(game), true},
        {"the owner counts a skip while the team is voted on", User(0), confirmed,
         skipAndPass(confirmed), true},
        {"the owner counts a skip after an accepted team", User(0), accepted,
         skipAndPass(accepted), true},
        {"the owner counts a skip after a finished round", User(0), finished,
         skipAndPass(finished), true},
        {"a player counts a skip", User(3), rejected,
         With(rejected, {{r1(paths::SkipCount), Increment{}}}), true},
        {"the owner counts two skips at once", User(0), rejected,
         With(rejected, {{r1(paths::SkipCount), 2}}), true},
        {"the owner lowers the skip count", User(0), With(game, {{r1(paths::SkipCount), 3}}),
         With(game, {{r1(paths::SkipCount), 2}}), true},
        {"the owner clears the votes without counting a skip", User(0), accepted,
         With(accepted, {{r1(paths::AcceptOrReject), nullptr}}), true},
        {"the owner rewrites the votes while counting a skip", User(0), rejected,
         With(rejected, {{r1(paths::AcceptOrReject), VotesOf({{User(0), true}})},
                         {r1(paths::SkipCount), Increment{}}}),
         true},
        {"a player passes the crown", User(1), game,
         With(game, {{characters, crownTo(gameRoom, User(2))}}), true},
        {"the owner hands out two crowns", User(0), game,
         With(game, {{characters, [&] {
                          // The crown on u1 is left in place and a second entry is flagged. The
                          // flag is stored per entry, so nothing in the data itself keeps it
                          // unique; the rules have to.
                          auto entries = gameRoom.GamePlay->Characters;
                          entries[3].IsTurn = true;
                          return Characters(entries);
                      }()}}),
         true},
        {"the owner changes a role", User(0), game,
         With(game, {{characters, [&] {
                          // Exchanges the role numbers of two entries and leaves their users and
                          // turn flags alone, so the change of roles is the only difference.
                          auto entries = gameRoom.GamePlay->Characters;
                          std::swap(entries[0].Character, entries[4].Character);
                          return Characters(entries);
                      }()}}),
         true},
        {"the owner advances after a finished round, passing the crown", User(0), finished,
         nextRound(finished), false},
        {"the owner advances after a finished round keeping the crown", User(0), finished,
         With(finished, {{std::string(paths::CurrentRound), Increment{}}}), true},
        {"the owner advances during team selection", User(0), game, nextRound(game), true},
        {"the owner advances after an accepted team vote", User(0), accepted, nextRound(accepted),
         true},
        {"the owner advances and wipes the round's votes", User(0), finished,
         With(nextRound(finished), {{r1(paths::PassFail), nullptr}}), true},
        {"the owner passes the crown during team selection", User(0), game,
         With(game, {{characters, crownTo(gameRoom, User(2))}}), true},
        {"the owner hands the crown to the Assassin during team selection", User(0), game,
         With(game, {{characters, crownTo(gameRoom, User(4))}}), true},
        {"the owner takes the crown during team selection", User(0), game,
         With(game, {{characters, crownTo(gameRoom, User(0))}}), true},
        {"write a round as null", User(1), game, With(game, {{"GamePlay.GameRounds.2", nullptr}}),
         true},
        {"write a round as an empty record", User(1), game,
         With(game, {{"GamePlay.GameRounds.2", json::object{}}}), true},
        {"the owner skips a round", User(0), game, With(game, {{std::string(paths::CurrentRound), 3}}),
         true},
        {"the owner goes back a round", User(0), With(game, {{std::string(paths::CurrentRound), 2}}),
         With(game, {{std::string(paths::CurrentRound), 1}}), true},
        {"the owner advances past round 5", User(0),
         With(game, {{std::string(paths::CurrentRound), 5}}),
         With(game, {{std::string(paths::CurrentRound), 6}}), true},
        {"a player advances the round", User(1), game,
         With(game, {{std::string(paths::CurrentRound), Increment{}}}), true},
        {"a game move in the lobby", User(0), With(game, {{"InGame", false}}),
         With(game, {{"InGame", false}, {std::string(paths::CurrentRound), Increment{}}}), true},

        // Merlin.
        {"the owner gives the crown to the Assassin", User(0), merlin,
         With(merlin, {{characters, crownTo(gameRoom, User(4))}}), false},
        {"the owner gives the crown to another player in the endgame", User(0), merlin,
         With(merlin, {{characters, crownTo(gameRoom, User(3))}}), true},
        {"the owner counts a skip in the endgame", User(0), merlin,
         With(merlin, {{paths::SkipCount(3), Increment{}}}), true},
        {"the Assassin names a player", User(4), merlin,
         With(merlin, {{std::string(paths::MerlinId), json::value(User(2))}}), false},
        {"the Assassin confirms", User(4), merlin,
         With(merlin, {{std::string(paths::MerlinSelected), true}}), false},
        {"another player names Merlin", User(3), merlin,
         With(merlin, {{std::string(paths::MerlinId), json::value(User(2))}}), true},
        {"another player confirms", User(3), merlin,
         With(merlin, {{std::string(paths::MerlinSelected), true}}), true},
        {"the Assassin names a stranger", User(4), merlin,
         With(merlin, {{std::string(paths::MerlinId), "stranger"}}), true},
        {"the Assassin names Merlin before three rounds are won", User(4), game,
         With(game, {{std::string(paths::MerlinId), json::value(User(0))}}), true},
        {"the Assassin changes the pick after confirming", User(4), over,
         With(over, {{std::string(paths::MerlinId), json::value(User(0))}}), true},
        {"the owner moves the crown after the game is over", User(0), over,
         With(over, {{characters, crownTo(gameRoom, User(2))}}), true},

        // Nothing changes.
        {"a write that changes nothing", User(3), game, game, false},
    };
    // The owner role passed to u2, who keeps the third seat.
    auto handedRoom = lobbyRoom;
    // RoomOwner now names u2 while u0 still holds the first seat. The rows on this room tell the
    // two apart: rights must follow RoomOwner and not the seat.
    handedRoom.RoomOwner = (*handedRoom.Players)[2];
    const auto handed = Doc(handedRoom);
    // Drops one player by id and leaves RoomOwner as it is. Removing u2 this way would leave an
    // owner without a seat, which is the refused row.
    const auto without = [&](const std::string& user) {
        return PlayersWith(handedRoom, [&](auto& players) {
            std::erase_if(players, [&](const model::Player& p) { return p.UserId == user; });
        });
    };
    // A changed copy of the owner's seat. The row writes it both to index 2 and to RoomOwner, so
    // the two stay equal. An ordinary member is refused the same change of Online in their own
    // entry.
    auto back = (*handedRoom.Players)[2];
    back.Online = !back.Online;
    const std::vector<DocumentCase> handedOver = {
        {"the new owner removes the first seat", User(2), handed,
         With(handed, {{"Players", without(User(0))}}), false},
        {"the old owner removes a player", User(0), handed,
         With(handed, {{"Players", without(User(3))}}), true},
        {"the new owner cannot be removed", User(2), handed,
         With(handed, {{"Players", without(User(2))}}), true},
        {"the new owner renews their own seat and the owner field", User(2), handed,
         With(handed, {{"Players", PlayersWith(handedRoom, [&](auto& p) { p[2] = back; })},
                       {"RoomOwner", model::ToJson(back)}}),
         false},
        {"the old owner takes the role back", User(0), handed,
         With(handed, {{"RoomOwner", model::ToJson((*handedRoom.Players)[0])}}), true},
        {"the owner hands the role to a member", User(2), handed,
         With(handed, {{"RoomOwner", model::ToJson((*handedRoom.Players)[3])}}), true},
    };
    // Appended to the one table, so these rows run through the same parameterized test as the
    // others.
    cases.insert(cases.end(), handedOver.begin(), handedOver.end());
    // The grace period is a creation option: off, or 10 s to 10 minutes.
    for (const auto& [grace, refused] :
         std::vector<std::pair<json::value, bool>>{{0, false},
                                                   {10, false},
                                                   {600, false},
                                                   {9, true},
                                                   {601, true},
                                                   {-60, true},
                                                   {1.5, true},
                                                   {"60", true},
                                                   {json::value(std::uint64_t{1} << 63), true}}) {
        // A new room for each value, so that GraceSeconds is the only thing the rows differ in.
        // The last value, 2 to the power of 63, is one more than a signed 64-bit integer can hold,
        // so it has to be refused without being read as a negative number or causing an error.
        auto created = LobbyRoom(1);
        created.Options["GraceSeconds"] = grace;
        // The serialized value keeps its quotes, so a failure with the string "60" cannot be
        // mistaken for one with the number 60.
        cases.push_back({"a new room with GraceSeconds " + json::serialize(grace), User(0),
                         std::nullopt, Doc(created), refused});
    }
    return cases;
}

// Carries no state of its own: a row contains everything its judgement needs, so rows can run
// alone and in any order.
class DocumentRulesTable : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentRulesTable, JudgesTheWrite) {
    const auto& row = GetParam();
    const auto verdict = Judge(row.caller, row.before, row.after);
    // The two sides are compared as refusals, hence the negation. The reason is added only when
    // the write was refused, which is the case where it explains an unexpected verdict.
    EXPECT_EQ(!verdict.IsAllowed(), row.refused)
        << row.description << (verdict.IsAllowed() ? "" : ": " + verdict.Reason());
    // A refusal must also come with a text, or the caller would not learn what was wrong with the
    // write.
    if (!verdict.IsAllowed()) {
        EXPECT_FALSE(verdict.Reason().empty());
    }
}

// The table is built before the tests run, and each row becomes a test numbered by its position.
// Inserting a row in the middle therefore shifts the numbers of those after it, which matters when
// a single row is picked by filter.
INSTANTIATE_TEST_SUITE_P(Writes, DocumentRulesTable, ::testing::ValuesIn(DocumentCases()));

TEST(DocumentRules, OnlyRoomDocumentsAreWritable) {
    // u0 writes the document under their own id, so the refusal rests on the collection and not on
    // whose document it is.
    const auto verdict =
        CheckDocumentWrite(Caller{User(0), false}, "users", "u0", std::nullopt, json::object{});
    EXPECT_FALSE(verdict.IsAllowed());
    // Compared as a whole text, so rewording the refusal means changing it here too.
    EXPECT_EQ(verdict.Message(), "permission denied: clients write only room documents");
}

// The table already has this write refused; this test pins the exact text. The caller is the
// owner, which shows that the field is closed to every client role and that the message says who
// sets it.
TEST(DocumentRules, RefusalSaysWhy) {
    const auto lobby = Doc(LobbyRoom(5));
    const auto verdict = Judge(User(0), lobby, With(lobby, {{"InGame", true}}));
    EXPECT_EQ(verdict.Message(), "permission denied: InGame is set by the game functions only");
}

// ---- sit-ins ----------------------------------------------------------------------------------

// `room` with the bot "bot" sitting in for `seat` (allowed the hunt's pick when `hunts`).
json::object SatIn(model::Room room, const std::string& seat, bool hunts = false) {
    // `room` is a copy, so the room passed in stays without a sit-in and can serve as the state
    // before or after it. An id without a seat matches nothing and leaves the document unmarked.
    for (auto& player : *room.Players) {
        if (player.UserId == seat) {
            player.SitIn = "bot";
            player.SitInHunts = hunts;
        }
    }
    return Doc(room);
}

// The sit-in is recorded on the seat, and the bot has no seat of its own. What the bot may do is
// thus decided by the document before the write, and each row varies the caller, the voter or that
// record.
TEST(DocumentRules, ASitInMakesOnlyItsSeatsMovesAndTheHuntOnlyWhenLetIn) {
    const auto r1 = [](auto field) { return field(1); };
    // Kept without a sit-in throughout. It stands for the room before a bot was seated and after
    // the player has returned.
    auto confirmedRoom = StartedRoom(5);
    auto& round = confirmedRoom.GamePlay->GameRounds[paths::RoundKey(1)];
    round.SelectedPlayers = std::vector<std::string>{User(1), User(2)};
    round.SelectFinished = true;
    // u1 holds the crown and has accepted by confirming, so the votes of the other four are still
    // open, including that of u2, whose seat the bot takes.
    round.AcceptOrReject = model::VoteList{model::MakeVote(User(1), true)};
    const auto confirmed = SatIn(confirmedRoom, User(2));
    // Sets only the name in the vote; who casts it is given by the row. This separates the bot
    // voting for u2 from the bot voting as itself.
    const auto voteAs = [&](const std::string& voter) {
        return With(confirmed,
                    {{r1(paths::AcceptOrReject), VotesOf({{User(1), true}, {voter, false}})}});
    };
    // u4 is the Assassin, so this seat has the pick. The two documents differ only in whether the
    // sit-in is let into the hunt.
    const auto merlin = SatIn(MerlinSelectRoom(), User(4));
    const auto merlinHunts = SatIn(MerlinSelectRoom(), User(4), true);
    const auto name = [](const json::object& doc) {
        return With(doc, {{std::string(paths::MerlinId), json::value(User(2))}});
    };
    // The list is taken from `confirmed` and not from confirmedRoom, which has no sit-in.
    // Otherwise the write would send the bot away as well as rename the seat.
    const auto rename =
        With(confirmed,
             {{"Players", PlayersWith(RoomOf(confirmed), [](auto& p) { p[2].Name = "renamed"; })}});
    // The last three rows cover the record itself, which a client can change in one direction: u2
    // may clear the sit-in on their own seat, but may not set it, and u3 may not clear it for
    // them.
    const std::vector<DocumentCase> cases = {
        {"the sit-in votes for its seat", "bot", confirmed, voteAs(User(2)), false},
        {"the sit-in votes in its own name", "bot", confirmed, voteAs("bot"), true},
        {"the sit-in votes for another seat", "bot", confirmed, voteAs(User(3)), true},
        {"the sit-in renames its seat", "bot", confirmed, rename, true},
        {"the seat's player votes while sat in for", User(2), confirmed, voteAs(User(2)), false},
        {"the bot votes once its player is back", "bot", Doc(confirmedRoom),
         With(Doc(confirmedRoom),
              {{r1(paths::AcceptOrReject), VotesOf({{User(1), true}, {User(2), false}})}}),
         true},
        {"the sit-in names Merlin before it is let", "bot", merlin, name(merlin), true},
        {"the sit-in names Merlin once let", "bot", merlinHunts, name(merlinHunts), false},
        {"a player seats a bot for themselves", User(2), Doc(confirmedRoom), confirmed, true},
        {"a player back sends their sit-in away", User(2), confirmed, Doc(confirmedRoom), false},
        {"a player sends another's sit-in away", User(3), confirmed, Doc(confirmedRoom), true},
    };
    // One test walks through all the rows, and since the check is not fatal, a failing row does
    // not hide those after it.
    for (const auto& row : cases) {
        const auto verdict = Judge(row.caller, row.before, row.after);
        EXPECT_EQ(!verdict.IsAllowed(), row.refused)
            << row.description << (verdict.IsAllowed() ? "" : ": " + verdict.Reason());
    }
}

// Checks both sides of each limit: 0 turns a pace off, GraceSeconds ends at 600 and TurnSeconds
// runs from 30 to 120. The neighbours 601, 29 and 121 are refused, as are a string and a fraction
// that would otherwise lie within the range.
TEST(DocumentRules, ANewRoomsPacingOptionsAreInRangeOrOff) {
    struct Case {
        const char* key;
        json::value value;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"GraceSeconds", 60, false}, {"GraceSeconds", 0, false},   {"GraceSeconds", 5, true},
        {"GraceSeconds", 601, true}, {"GraceSeconds", "60", true}, {"TurnSeconds", 30, false},
        {"TurnSeconds", 120, false}, {"TurnSeconds", 0, false},    {"TurnSeconds", 29, true},
        {"TurnSeconds", 121, true},  {"TurnSeconds", 45.5, true},
    };
    for (const auto& row : cases) {
        // Starts from a new room each time, so only the option under test is set by the row and an
        // earlier value cannot affect the verdict.
        auto room = LobbyRoom(1);
        room.Options[row.key] = row.value;
        const auto verdict = Judge(User(0), std::nullopt, Doc(room));
        EXPECT_EQ(!verdict.IsAllowed(), row.refused)
            << row.key << " = " << json::serialize(row.value) << ": " << verdict.Reason();
        if (row.refused) {
            // The reason has to name the option, since the same document may carry both and the
            // creator must know which one to correct.
            EXPECT_NE(verdict.Reason().find(row.key), std::string::npos) << verdict.Reason();
        }
    }
}

}  // namespace
}  // namespace valskarn::server::rules
