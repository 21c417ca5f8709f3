// Fan-out of room snapshots to their listeners, with the per-recipient views on (as the product
// runs) and with every document sent whole: a table of ten players in its third battle, each
// player and a number of strangers listening on their own session, and a stream of committed
// versions. Prints the time per commit with its whole fan-out, per delivered snapshot, and the
// cost of the views as a ratio.
//
//   view_fanout_bench [commits] [strangers] [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/FieldPaths.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "protocol/Frames.hpp"
#include "protocol/Messages.hpp"
#include "server/Backend.hpp"
#include "server/Session.hpp"

namespace {

using namespace valskarn;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// One signed-in session and what was sent to it. The session's send callback keeps a raw pointer
// to this object, so it must stay at one address for as long as the session can send.
struct Listener {
    std::unique_ptr<server::Session> session;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::string userId;
};

// One request of `Message`'s kind with `args`; the last frame it brought back, if any.
template <class Message>
std::string Request(server::Session& session, std::vector<std::string>& answers, const Message&,
                    json::object args) {
    // The buffer is shared by all sessions, so it is emptied first; otherwise the last frame could
    // be an older answer. The answer has to arrive before HandleFrame returns, since nothing waits
    // for it and nothing compares request ids.
    answers.clear();
    session.HandleFrame(protocol::EncodeRequest({1, std::string(Message::Op), std::move(args)}));
    return answers.empty() ? std::string() : answers.back();
}

// For messages whose own encoding is the complete argument object. The form above serves requests
// that need something added, such as a subscription number.
template <class Message>
std::string Request(server::Session& session, std::vector<std::string>& answers,
                    const Message& message) {
    return Request(session, answers, message, message.Encode());
}

// Ten players in round 3: two battles played, the third team accepted and half its quest votes
// in, so that each view hides roles and votes.
json::object TableInItsThirdBattle(const std::vector<std::string>& userIds) {
    model::Room room;
    room.RoomId = "BENCH1";
    room.Players.emplace();
    for (std::size_t i = 0; i < userIds.size(); ++i) {
        room.Players->push_back({"bench" + std::to_string(i), userIds[i], true, true});
    }
    // Needs at least one user; front() of an empty list is undefined. Run passes ten.
    room.RoomOwner = room.Players->front();
    room.InGame = true;
    room.Version = model::Constants::VERSION;
    room.Options["Public"] = true;
    auto& play = room.GamePlay.emplace();
    const auto n = static_cast<std::int32_t>(userIds.size());
    const auto roles = model::RolesInPlay(n);
    for (std::size_t i = 0; i < userIds.size(); ++i) {
        play.Characters.push_back({userIds[i], static_cast<std::int32_t>(roles[i]), i == 2});
    }
    for (std::int32_t k = 1; k <= 5; ++k) {
        model::GameRound round;
        if (k <= 3) {
            round.SelectFinished = true;
            // The team is the first users of the list, so the list must be at least as long as the
            // round's team size.
            round.SelectedPlayers.emplace(userIds.begin(),
                                          userIds.begin() + model::getMaxPlayerRound(n, k));
            round.AcceptOrReject.emplace();
            for (const auto& id : userIds) {
                round.AcceptOrReject->push_back(model::MakeVote(id, true));
            }
            round.PassFail.emplace();
            // The two finished rounds have a vote from each team member; round 3 stops at two
            // votes.
            const auto votes = k < 3 ? model::getMaxPlayerRound(n, k) : 2;
            for (std::int32_t v = 0; v < votes; ++v) {
                // False only for k = 2 and v = 0, so round 2 holds a single failing vote and the
                // other rounds none.
                round.PassFail->push_back(
                    model::MakeVote(userIds[static_cast<std::size_t>(v)], k != 2 || v != 0));
            }
        }
        play.GameRounds.emplace(model::paths::RoundKey(k), round);
    }
    play.CurrentRound = 3;
    return model::ToJson(room).as_object();
}

// One full measurement on a backend of its own, so nothing carries over between runs. The order
// matters: sign-ins supply the user ids the room is made of, the room exists before anyone listens
// to it, and the clock starts only after the listeners are in place. Returns the seconds spent on
// all commits together.
double Run(bool views, int commits, int strangers) {
    auto backend = std::make_shared<server::Backend>();
    // With the view removed, each listener is sent the whole document, which is the baseline for
    // the ratio in main.
    if (!views) {
        backend->SetDocumentView(nullptr);
    }
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::string> answers;
    std::vector<std::string> players;
    for (int i = 0; i < 10 + strangers; ++i) {
        auto listener = std::make_unique<Listener>();
        // Stays valid when the unique_ptr moves into the vector and when the vector grows, because
        // the Listener itself does not move.
        auto* raw = listener.get();
        listener->session =
            std::make_unique<server::Session>(backend, [raw, &answers](std::string frame) {
                ++raw->frames;
                // The size is read before the frame is moved away on the next line.
                raw->bytes += frame.size();
                answers.push_back(std::move(frame));
            });
        Request(*listener->session, answers, protocol::Hello{});
        // Each session uses a different credential. std::get throws if the answer is not a
        // Response, which ends the bench instead of timing a half-built table.
        const auto signedIn = protocol::DecodeServerFrame(
            Request(*listener->session, answers,
                    protocol::SignIn{"fan-out-bench-credential-" + std::to_string(i)}));
        listener->userId =
            protocol::SignInResult::Decode(
                protocol::AsMap(std::get<protocol::Response>(signedIn).Result, "sign-in"))
                .UserId;
        // The first ten sessions sit at the table; the rest are strangers who only listen.
        if (i < 10) {
            players.push_back(listener->userId);
        }
        listeners.push_back(std::move(listener));
    }
    auto& documents = backend->Documents();
    server::DocumentWrite create;
    create.Collection = std::string(model::paths::RoomCollection);
    create.Id = "BENCH1";
    create.Data = TableInItsThirdBattle(players);
    documents.Commit({}, {create});
    for (auto& listener : listeners) {
        const protocol::ListenDocument listen{1, std::string(model::paths::RoomCollection),
                                              "BENCH1"};
        // Every session can use subscription number 1, since each one opens a single listener.
        Request(*listener->session, answers, listen, protocol::WithSub(listen.Encode(), 1));
    }
    answers.clear();
    const auto start = Clock::now();
    // Each commit replaces round 3's team with two neighbouring seats: c = 0 gives players 0 and
    // 1, c = 9 gives 9 and 0. Consecutive commits therefore differ, and no update writes the value
    // already there. Building the update is timed too, equally with views on and off.
    for (int c = 0; c < commits; ++c) {
        server::DocumentWrite update;
        update.Action = server::DocumentWrite::Kind::Update;
        update.Collection = std::string(model::paths::RoomCollection);
        update.Id = "BENCH1";
        update.Fields.push_back(
            {server::ParseFieldPath("GamePlay.GameRounds.3.SelectedPlayers"),
             json::array{json::value(players[static_cast<std::size_t>(c % 10)]),
                         json::value(players[static_cast<std::size_t>((c + 1) % 10)])}});
        documents.Commit({}, {update});
        // Drops the delivered frames so the buffer does not grow with the number of commits.
        answers.clear();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t frames = 0;
    for (const auto& listener : listeners) {
        frames += listener->frames;
    }
    std::printf(
        "views %-3s  %d commits x %zu listeners: %.1f us per commit, %.2f us per snapshot\n",
        views ? "on" : "off", commits, listeners.size(), seconds * 1e6 / commits,
        seconds * 1e6 / static_cast<double>(frames));
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int commits = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int strangers = argc > 2 ? std::atoi(argv[2]) : 10;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    // Indexed by the bool below: 0 is views off, 1 is views on. The huge start value gives way to
    // the first real time.
    double best[2] = {1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
        // Both modes run in every round, so a slow spell of the machine is less likely to hit just
        // one of them. Keeping the minimum discards the disturbed runs.
        for (const bool views : {false, true}) {
            const double seconds = Run(views, commits, strangers);
            best[views] = std::min(best[views], seconds);
        }
    }
    // For example, 0.60 s with views against 0.50 s without prints 20.0 %.
    std::printf("views cost: %.1f %% over the whole-document fan-out (best of %d)\n",
                (best[1] / best[0] - 1) * 100, rounds);
    return 0;
}
