// valskarn-demo: shows what every client works out from one room document.
// Usage: valskarn-demo [--json] [room.json | --sample]
//   Reads the room document from the file, or from standard input without one; --sample shows a
//   built-in table in the middle of round 3. --json also prints the document itself, which
//   makes a starting point for a file of one's own.

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/CommandLine.hpp"
#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"

namespace model = valskarn::model;

namespace {

// Builds a finished round: all the players accept the team, then the team votes. The first
// members, as many as fails says, vote false and the rest true, so a team of three with fails = 1
// gives false, true, true.
model::GameRound PlayedRound(const std::vector<std::string>& team, std::int32_t players,
                             std::int32_t fails) {
    model::GameRound round;
    round.SelectedPlayers = team;
    round.SelectFinished = true;
    round.AcceptOrReject.emplace();
    for (std::int32_t i = 0; i < players; ++i) {
        round.AcceptOrReject->push_back(model::MakeVote("user" + std::to_string(i), true));
    }
    round.PassFail.emplace();
    for (std::size_t i = 0; i < team.size(); ++i) {
        // i is unsigned and fails signed; cmp_greater_equal compares their true values, where a
        // plain >= would convert fails to unsigned first.
        round.PassFail->push_back(model::MakeVote(team[i], std::cmp_greater_equal(i, fails)));
    }
    return round;
}

// Seven players; round 1 passed, round 2 failed, round 3's team is confirmed and half voted on.
model::Room SampleRoom() {
    const std::vector<std::string> names{"Astrid", "Bjorn",  "Sigrid", "Leif",
                                         "Ingrid", "Ragnar", "Freya"};
    const auto total = static_cast<std::int32_t>(names.size());
    model::Room room;
    room.RoomId = "K7Q2XM";
    room.InGame = true;
    room.CreatedAt = 1'767'225'600;
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = true;
    room.Players.emplace();
    for (std::int32_t i = 0; i < total; ++i) {
        room.Players->push_back(
            {names[static_cast<std::size_t>(i)], "user" + std::to_string(i), true, true});
    }
    room.RoomOwner = room.Players->front();

    auto& game = room.GamePlay.emplace();
    game.GameStarted = true;
    // One entry per player, in the order of names: user0 gets 9, user1 gets 0. A further name
    // needs a further number here, or the loop reads past the end.
    const std::vector<std::int32_t> dealt{9, 0, 2, 6, 1, 7, 3};  // a shuffled deal of the roles
    for (std::int32_t i = 0; i < total; ++i) {
        game.Characters.push_back(
            {"user" + std::to_string(i), dealt[static_cast<std::size_t>(i)], i == 2});
    }
    for (std::int32_t r = 1; r <= 5; ++r) {
        game.GameRounds[model::paths::RoundKey(r)] = model::GameRound{};
    }
    game.GameRounds["1"] = PlayedRound({"user0", "user1"}, total, 0);
    game.GameRounds["2"] = PlayedRound({"user1", "user2", "user4"}, total, 1);
    auto& third = game.GameRounds["3"];
    third.SelectedPlayers = {"user2", "user4", "user6"};
    third.SelectFinished = true;
    // Three of seven have voted, so user1, user3, user4 and user6 are still to answer. PassFail is
    // left unset, as no one has voted there yet.
    third.AcceptOrReject =
        model::VoteList{model::MakeVote("user2", true), model::MakeVote("user0", false),
                        model::MakeVote("user5", true)};
    game.CurrentRound = 3;
    return room;
}

// Reads the stream to its end before parsing. Empty input leaves an empty string, which the parser
// rejects like any broken document. Taking an error_code instead of an exception lets the message
// name the source.
model::Room ReadRoom(std::istream& in, const std::string& from) {
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    const auto document = boost::json::parse(text.str(), error);
    if (error) {
        throw std::runtime_error(from + " is not a JSON document: " + error.message());
    }
    return model::RoomFromJson(document);
}

model::Room ReadRoomFile(const std::string& path) {
    std::ifstream file(path);
    // Without this check a missing file would read as empty text and be reported as bad JSON.
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    return ReadRoom(file, path);
}

// The separator goes in front of each move but the first, so two moves give "a, b". No moves give
// a dash, which keeps the column from being blank.
std::string Joined(const std::vector<model::MoveKind>& moves) {
    std::string text;
    for (const auto move : moves) {
        text += (text.empty() ? "" : ", ") + std::string(model::MoveName(move));
    }
    return text.empty() ? "-" : text;
}

// position counts from 0 in the player list. getPlayerAtIndex may find no seat for it, which gives
// a placeholder here rather than reading an empty optional.
std::string SeatOf(std::size_t position, std::int32_t total) {
    const auto seat = model::getPlayerAtIndex(static_cast<std::int32_t>(position), total);
    return seat ? model::SeatName(*seat) : "(no seat)";
}

// The holder is matched by user id, since name and seat come from the player list. A holder
// missing from that list is shown by id alone; no holder, or a room without a list, gives
// "nobody".
std::string CrownText(const model::Room& room) {
    const auto crown = model::CrownHolder(room);
    if (!crown || !room.Players) {
        return "nobody";
    }
    const auto& players = *room.Players;
    for (std::size_t i = 0; i < players.size(); ++i) {
        if (players[i].UserId == crown->UserId) {
            return players[i].Name + " (" + crown->UserId + ") at " +
                   SeatOf(i, static_cast<std::int32_t>(players.size()));
        }
    }
    return crown->UserId + " (not seated)";
}

void PrintRoom(const model::Room& room) {
    // A room without a player list prints as one with zero players. The conditional yields a
    // temporary vector, whose life the reference extends to the end of the function.
    const auto& players = room.Players ? *room.Players : std::vector<model::Player>{};
    const auto total = static_cast<std::int32_t>(players.size());
    const auto phase = model::getGameRoundStatus(room);
    std::cout << "Room " << room.RoomId << ": " << total << " players, "
              << (room.InGame ? "in game" : "in the lobby") << "\n";
    std::cout << "Phase: " << model::StatusName(phase) << "\n";
    if (room.InGame && room.GamePlay) {
        const std::int32_t round = room.GamePlay->CurrentRound;
        std::cout << "Round: " << round << " (team of " << model::getMaxPlayerRound(total, round)
                  << "), rounds passed by the good side: " << model::getGoodTeamPassCount(room)
                  << "\n";
        std::cout << "Crown: " << CrownText(room) << "\n";
    }
    std::cout << "Seats:\n";
    for (std::size_t i = 0; i < players.size(); ++i) {
        const auto& player = players[i];
        const auto role = model::CharacterOfUser(room, player.UserId);
        // setw holds for the next item only and is set again for each column, while left stays in
        // force. The owner text and its blank counterpart are both seven characters wide, which
        // keeps the due column straight.
        std::cout << "  " << std::left << std::setw(9) << SeatOf(i, total) << std::setw(10)
                  << player.Name << std::setw(8) << player.UserId << std::setw(10)
                  << (role ? std::string(model::CharacterName(
                                 static_cast<model::GameCharacter>(role->Character)))
                           : std::string("-"))
                  << (i == 0 ? "owner  " : "       ")
                  << "due: " << Joined(model::DueMoves(room, player.UserId)) << "\n";
    }
}

}  // namespace

constexpr const char* Usage =
    "usage: valskarn-demo [--json] [room.json | --sample]\n"
    "  Shows the phase, crown, seats and due moves of a room document read from room.json,\n"
    "  or from standard input without it. --sample shows a built-in room; --json also prints\n"
    "  the document.\n";

int main(int argc, char** argv) {
    bool printJson = false;
    bool sample = false;
    std::string file;
    // Arguments are taken in order, and --help and --version answer at once, before a later
    // argument is looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--json") {
            printJson = true;
        } else if (argument == "--sample") {
            sample = true;
        } else if (argument == "--help") {
            std::cout << Usage;
            return 0;
        } else if (argument == "--version") {
            std::cout << valskarn::VersionLine("valskarn-demo") << "\n";
            return 0;
        } else if (file.empty() && !argument.starts_with("-")) {
            file = argument;
        } else {
            // Reached by an unknown option and by a second file name, because the branch above
            // takes a name only while file is empty.
            std::cerr << "valskarn-demo: unexpected \"" << argument << "\"\n" << Usage;
            return valskarn::ExitBadUsage;
        }
    }
    if (sample && !file.empty()) {
        std::cerr << "valskarn-demo: --sample and a file exclude each other\n" << Usage;
        return valskarn::ExitBadUsage;
    }
    if (!sample && file.empty() && isatty(STDIN_FILENO)) {
        // Waiting on a terminal for a document nobody is typing would look like a hang.
        std::cerr << "valskarn-demo: give a room document on standard input or as a file\n"
                  << Usage;
        return valskarn::ExitBadUsage;
    }
    try {
        // --sample is settled first, and the check above has ruled out a file beside it; with
        // neither, the document comes from a pipe or redirected input.
        const model::Room room = sample         ? SampleRoom()
                                 : file.empty() ? ReadRoom(std::cin, "standard input")
                                                : ReadRoomFile(file);
        // Printed from the room in memory rather than from the input text, so --sample gives a
        // document as well.
        if (printJson) {
            std::cout << boost::json::serialize(model::ToJson(room)) << "\n";
        }
        PrintRoom(room);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "valskarn-demo: " << error.what() << "\n";
        return 1;
    }
}
