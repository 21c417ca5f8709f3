// One whole game of five players through the in-process server, recorded frame for frame on
// every connection between a client and the server, and compared with the recording kept in
// fixtures/recorded-game.frames. It holds the wire still while the code on either side of it
// moves: a change to any frame a client sends or receives fails here, naming the first frame that
// differs.
//
// When the wire is meant to change, write the fixture anew and read its diff before committing:
//     VALSKARN_REWRITE_RECORDED_GAME=1 ctest --test-dir build/dev -R RecordedGame
//
// What would differ from run to run is either held still or named:
// - the server draws every id, key, shuffle and crown from a seeded source, and each client signs
//   in with a fixed installation credential;
// - moves are made one at a time, each once every listener has seen the last one;
// - times (the hello's server time, stamps in rooms and chat messages, a token's expiry) read
//   <time>, a token's signature (which covers the expiry) <signature>, and each push key (made
//   from the client's clock) <push key N>, numbered in order of first appearance.
// Across connections nothing is ordered, and within one only two orders hold: the client's
// requests, and each listener's events. So a connection is recorded as its requests in order,
// each with its response, then each listener's events in order; no other order is kept.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/ChatOperations.hpp"
#include "core/DeviceContext.hpp"
#include "core/LogManager.hpp"
#include "game/DueMove.hpp"
#include "game/GameOperations.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"
#include "model/Rules.hpp"
#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "protocol/ServiceError.hpp"
#include "rooms/MatchMakingOperations.hpp"
#include "rooms/RoomOperation.hpp"
#include "server/Backend.hpp"
#include "server/SecureRandom.hpp"

namespace valskarn::testing {
namespace {

using Clock = std::chrono::system_clock;
using model::GameRoundStatus;
using model::MoveKind;
using platform::client::Connector;
using platform::client::Transport;

constexpr const char* kRewriteVariable = "VALSKARN_REWRITE_RECORDED_GAME";
constexpr std::uint64_t kSeed = 20270104;
constexpr std::int32_t kPlayers = 5;
constexpr auto kWait = std::chrono::seconds(30);

// ---------------------------------------------------------------------------------------------
// Recording

struct Frame {
    bool FromClient = false;
    std::string Text;
};

struct RecordedConnection {
    std::string Name;
    std::vector<Frame> Frames;
};

// Every frame of every connection, each connection's in the order it carried them.
class FrameLog {
public:
    std::size_t Open(std::string name) {
        std::lock_guard lock(mutex_);
        connections_.push_back({std::move(name), {}});
        return connections_.size() - 1;
    }
    void Add(std::size_t connection, bool fromClient, const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            connections_[connection].Frames.push_back({fromClient, text});
        }
    }
    // Frames after this (the teardown's) are not recorded.
    void Stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    std::vector<RecordedConnection> Connections() const {
        std::lock_guard lock(mutex_);
        return {connections_.begin(), connections_.end()};
    }

private:
    mutable std::mutex mutex_;
    std::deque<RecordedConnection> connections_;
    bool stopped_ = false;
};

// A client may queue requests on a connection whose hello is not answered yet, and then presents
// its token on that connection after them instead of before: a real difference on the wire, but
// one of timing. So a device's first request waits until every one of its connections is up
// (see RecordedTable::AddSeat), which needs their hello answers to reach the client in the order
// it opened them: the client handles its connections' frames on one thread, in the order they
// came, and learns of the last one's end of handshake only after the others'.
class HandshakeOrder {
public:
    // Blocks the delivery of connection `position`'s first frame until the ones before it have
    // been handed to the client.
    void WaitForTurn(std::size_t position) {
        std::unique_lock lock(mutex_);
        turn_.wait_for(lock, kWait, [&] { return answered_ >= position; });
    }
    void Answered() {
        {
            std::lock_guard lock(mutex_);
            ++answered_;
        }
        turn_.notify_all();
    }
    std::size_t AnsweredCount() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t answered_ = 0;  // guarded by mutex_
};

// Passes every frame through unchanged and notes it on the way. Sends arrive here in the
// connection's order (under its lock), and so do the server's frames (from its session's outbox).
class RecordingTransport final : public Transport {
public:
    RecordingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<FrameLog> log,
                       std::size_t connection, std::shared_ptr<HandshakeOrder> order,
                       std::size_t position)
        : inner_(std::move(inner)),
          log_(std::move(log)),
          connection_(connection),
          order_(std::move(order)),
          position_(position) {}

    void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
        inner_->Open(
            [log = log_, connection = connection_, order = order_, position = position_,
             first = std::make_shared<std::atomic<bool>>(true),
             onFrame = std::move(onFrame)](std::string frame) {
                const bool hello = first->exchange(false);
                if (hello) {
                    order->WaitForTurn(position);
                }
                log->Add(connection, false, frame);
                onFrame(std::move(frame));
                if (hello) {
                    order->Answered();
                }
            },
            std::move(onClosed));
    }
    void Send(std::string frame) override {
        log_->Add(connection_, true, frame);
        inner_->Send(std::move(frame));
    }
    void Close() override { inner_->Close(); }
    void CloseWithoutWaiting() override { inner_->CloseWithoutWaiting(); }

private:
    std::unique_ptr<Transport> inner_;
    std::shared_ptr<FrameLog> log_;
    std::size_t connection_;
    std::shared_ptr<HandshakeOrder> order_;
    std::size_t position_;
};

// One device's connections, named "<device>/<n>" in the order the client opens them.
class RecordingConnector final : public Connector {
public:
    RecordingConnector(std::shared_ptr<Connector> inner, std::shared_ptr<FrameLog> log,
                       std::string device)
        : inner_(std::move(inner)), log_(std::move(log)), device_(std::move(device)) {}

    std::unique_ptr<Transport> Connect() override {
        const auto position = opened_++;
        const auto connection = log_->Open(device_ + "/" + std::to_string(position + 1));
        return std::make_unique<RecordingTransport>(inner_->Connect(), log_, connection, order_,
                                                    position);
    }
    const HandshakeOrder& Handshakes() const { return *order_; }
    std::size_t Opened() const { return opened_; }

private:
    std::shared_ptr<Connector> inner_;
    std::shared_ptr<FrameLog> log_;
    std::string device_;
    std::shared_ptr<HandshakeOrder> order_ = std::make_shared<HandshakeOrder>();
    std::atomic<std::size_t> opened_{0};
};

// ---------------------------------------------------------------------------------------------
// The recording as text

// A connection as lines: "> request" each followed by "< response", then "@sub event" per listener
// (in sub order), each listener's events in the order they came.
std::vector<std::string> LinesOf(const RecordedConnection& connection) {
    std::vector<std::string> requests;
    std::vector<std::string> requestIds;
    std::map<std::string, std::string> responses;
    std::vector<std::string> strays;
    std::map<std::int64_t, std::vector<std::string>> events;
    for (const auto& frame : connection.Frames) {
        const auto parsed = boost::json::parse(frame.Text).as_object();
        const auto* id = parsed.if_contains("id");
        const auto idText = id ? boost::json::serialize(*id) : std::string();
        if (frame.FromClient) {
            requests.push_back(frame.Text);
            requestIds.push_back(idText);
        } else if (const auto* sub = parsed.if_contains("sub"); sub && parsed.contains("event")) {
            events[sub->to_number<std::int64_t>()].push_back(frame.Text);
        } else if (id && !id->is_null() && !responses.contains(idText)) {
            responses.emplace(idText, frame.Text);
        } else {
            strays.push_back(frame.Text);
        }
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        lines.push_back("> " + requests[i]);
        const auto found = responses.find(requestIds[i]);
        if (found == responses.end()) {
            lines.push_back("< (no response)");
            continue;
        }
        lines.push_back("< " + found->second);
        responses.erase(found);
    }
    for (const auto& [id, response] : responses) {
        strays.push_back(response);
    }
    for (const auto& stray : strays) {
        lines.push_back("< (unasked) " + stray);
    }
    for (const auto& [sub, texts] : events) {
        for (const auto& text : texts) {
            lines.push_back("@" + std::to_string(sub) + " " + text);
        }
    }
    return lines;
}

// Replaces what depends on the clock by placeholders; see the top of the file.
class Normaliser {
public:
    Normaliser(Clock::time_point from, Clock::time_point to)
        : fromSeconds_(Seconds(from - std::chrono::hours(1))),
          toSeconds_(Seconds(to + std::chrono::days(31))) {}

    std::string operator()(std::string line) {
        static const std::regex token("v1\\.([A-Za-z0-9]+)\\.([0-9]+)\\.([0-9a-f]{64})");
        if (line.find("v1.") != std::string::npos) {
            line = std::regex_replace(line, token, "v1.$1.<time>.<signature>");
        }
        return Times(PushKeys(line));
    }

private:
    static constexpr std::string_view kPushAlphabet =
        "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

    static std::int64_t Seconds(Clock::time_point time) {
        return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    }
    static bool IsPushCharacter(char c) { return kPushAlphabet.find(c) != std::string_view::npos; }
    static bool IsWordCharacter(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    }

    bool IsTime(std::int64_t value, std::int64_t perSecond) const {
        return value >= fromSeconds_ * perSecond && value <= toSeconds_ * perSecond;
    }

    // A push key: 20 characters of its alphabet, the first ten the creation time in µs.
    std::string PushKeys(const std::string& line) {
        std::string out;
        std::size_t i = 0;
        while (i < line.size()) {
            std::size_t end = i;
            while (end < line.size() && IsPushCharacter(line[end])) {
                ++end;
            }
            if (end == i) {
                out += line[i++];
                continue;
            }
            const auto run = line.substr(i, end - i);
            std::int64_t micros = 0;
            for (std::size_t k = 0; k < 10 && k < run.size(); ++k) {
                micros = micros * 64 + static_cast<std::int64_t>(kPushAlphabet.find(run[k]));
            }
            if (run.size() == 20 && IsTime(micros, 1'000'000)) {
                auto [found, added] = pushKeys_.emplace(run, pushKeys_.size() + 1);
                out += "<push key " + std::to_string(found->second) + ">";
            } else {
                out += run;
            }
            i = end;
        }
        return out;
    }

    // Whole numbers that read as a time now in seconds, milliseconds or microseconds.
    std::string Times(const std::string& line) const {
        std::string out;
        std::size_t i = 0;
        while (i < line.size()) {
            const bool starts = std::isdigit(static_cast<unsigned char>(line[i])) &&
                                (i == 0 || !IsWordCharacter(line[i - 1]));
            if (!starts) {
                out += line[i++];
                continue;
            }
            std::size_t end = i;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
                ++end;
            }
            const auto digits = line.substr(i, end - i);
            const bool whole = end == line.size() || !IsWordCharacter(line[end]);
            bool time = false;
            if (whole && digits.size() <= 18) {
                const auto value = std::stoll(digits);
                time = IsTime(value, 1) || IsTime(value, 1000) || IsTime(value, 1'000'000);
            }
            out += time ? std::string("<time>") : digits;
            i = end;
        }
        return out;
    }

    std::int64_t fromSeconds_;
    std::int64_t toSeconds_;
    std::map<std::string, std::size_t> pushKeys_;
};

using Recording = std::vector<std::pair<std::string, std::vector<std::string>>>;

Recording Render(const std::vector<RecordedConnection>& connections, Normaliser& normalise) {
    Recording recording;
    for (const auto& connection : connections) {
        auto lines = LinesOf(connection);
        for (auto& line : lines) {
            line = normalise(std::move(line));
        }
        recording.emplace_back(connection.Name, std::move(lines));
    }
    return recording;
}

// "# name" opens a connection; every other non-empty line is one of its lines.
std::string ToText(const Recording& recording) {
    std::string text;
    for (const auto& [name, lines] : recording) {
        text += "# " + name + "\n";
        for (const auto& line : lines) {
            text += line + "\n";
        }
        text += "\n";
    }
    return text;
}

Recording FromText(std::istream& in) {
    Recording recording;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            recording.emplace_back(line.substr(2), std::vector<std::string>{});
        } else if (!line.empty() && !recording.empty()) {
            recording.back().second.push_back(line);
        }
    }
    return recording;
}

// The first difference, as a message; none when the two are equal.
std::optional<std::string> FirstDifference(const Recording& expected, const Recording& actual) {
    const auto count = std::max(expected.size(), actual.size());
    for (std::size_t c = 0; c < count; ++c) {
        if (c >= expected.size() || c >= actual.size() || expected[c].first != actual[c].first) {
            return "connection " + std::to_string(c + 1) + ": the fixture has " +
                   (c < expected.size() ? expected[c].first : "no connection") +
                   ", the game made " + (c < actual.size() ? actual[c].first : "no connection");
        }
        const auto& want = expected[c].second;
        const auto& got = actual[c].second;
        for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
            const auto* wanted = i < want.size() ? &want[i] : nullptr;
            const auto* made = i < got.size() ? &got[i] : nullptr;
            if (!wanted || !made || *wanted != *made) {
                std::string where;
                if (wanted && made) {
                    // Frames run to kilobytes: say where in them the two part.
                    const auto at = static_cast<std::size_t>(
                        std::mismatch(wanted->begin(), wanted->end(), made->begin(), made->end())
                            .first -
                        wanted->begin());
                    const auto from = at < 40 ? 0 : at - 40;
                    where = ", from character " + std::to_string(at + 1) + "\n  fixture: ..." +
                            wanted->substr(from, 100) + "\n  game:    ..." +
                            made->substr(from, 100);
                }
                return "connection " + actual[c].first + ", line " + std::to_string(i + 1) + where +
                       "\n  whole fixture line: " + (wanted ? *wanted : "(ends here)") +
                       "\n  whole game line:    " + (made ? *made : "(ends here)");
            }
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The players

// Every draw of the server from one seeded sequence, for as long as it lives.
class SeededServerRandom {
public:
    explicit SeededServerRandom(std::uint64_t seed) {
        server::ReplaceRandomSourceForTesting([engine = std::make_shared<std::mt19937_64>(seed)](
                                                  unsigned char* data, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                data[i] = static_cast<unsigned char>((*engine)() & 0xFF);
            }
        });
    }
    ~SeededServerRandom() { server::ReplaceRandomSourceForTesting({}); }
    SeededServerRandom(const SeededServerRandom&) = delete;
    SeededServerRandom& operator=(const SeededServerRandom&) = delete;
};

// A seat at the table and what its listeners last delivered.
struct Seat {
    DeviceContext* Device = nullptr;
    std::string Name;
    std::string UserId;
    std::optional<platform::DocumentSnapshot> Room;
    std::optional<platform::Value> Presence;
    std::vector<std::string> ChatKeys;
    std::vector<platform::ListenerRegistration> Listeners;

    model::Room View() const { return Room.value().ToRoom(); }
};

// The backend and the devices, each with its own recorded client; the test thread is every
// device's main thread.
class RecordedTable {
public:
    RecordedTable() = default;
    ~RecordedTable() {
        log_->Stop();
        for (auto& seat : seats_) {
            for (const auto& listener : seat.Listeners) {
                listener.Stop();
            }
        }
        for (auto& device : devices_) {
            device.App->DisposeAsync().Wait();
        }
        devices_.clear();
    }
    RecordedTable(const RecordedTable&) = delete;
    RecordedTable& operator=(const RecordedTable&) = delete;

    Seat& AddSeat() {
        const auto name = "p" + std::to_string(seats_.size());
        auto connector = std::make_shared<RecordingConnector>(
            std::make_shared<platform::client::InProcessConnector>(backend_), log_, name);
        auto& device = devices_.emplace_back();
        device.Log = std::make_shared<MemoryLogSink>();
        device.Context = std::make_unique<DeviceContext>(name, device.Log);
        device.App = platform::client::Connect(
            connector, *device.Context,
            {.InstallationCredential = "recorded-game-installation-of-" + name});
        platform::CloudApp::InstallDefault(*device.Context, device.App);
        auto& seat = seats_.emplace_back();
        seat.Device = device.Context.get();
        seat.Name = "NAME" + std::to_string(seats_.size() - 1);
        // The realtime connection, opened last, tells its client's main thread when it is up;
        // by then the client has handled every hello answer (see HandshakeOrder).
        auto connected = std::make_shared<bool>(false);
        const auto flag = device.App->Realtime()->RootReference().Child(".info/connected");
        const auto listener = flag.AddValueListener([connected](const auto& event) {
            *connected = *connected || (event.Snapshot && event.Snapshot->ValueAsBool());
        });
        const bool up = PumpUntil([&] {
            return *connected && connector->Handshakes().AnsweredCount() == connector->Opened();
        });
        listener.Stop();
        if (!up) {
            throw std::runtime_error(name + " did not connect");
        }
        return seat;
    }

    std::deque<Seat>& Seats() { return seats_; }
    Seat& Owner() { return seats_.front(); }
    const std::string& RoomId() const { return roomId_; }
    void SetRoomId(std::string roomId) { roomId_ = std::move(roomId); }
    server::Backend& Backend() { return *backend_; }
    FrameLog& Log() { return *log_; }
    Clock::time_point Began() const { return began_; }

    template <class T>
    decltype(auto) Await(const Task<T>& task) {
        if (!PumpUntil([&] { return task.IsCompleted(); })) {
            throw std::runtime_error("a task did not complete in time");
        }
        return task.Result();
    }

    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            for (bool ran = true; ran;) {
                ran = false;
                for (auto& device : devices_) {
                    DeviceContext::Scope scope(*device.Context);
                    ran = device.Context->MainThread().RunPending() > 0 || ran;
                }
            }
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // The seat listens to the room's document, its presence record and its chat.
    void Listen(Seat& seat) {
        auto rooms = rooms::RoomOperation::Instance(*seat.Device);
        seat.Listeners.push_back(rooms->GetRoomDocumentRef().Listen(
            [&seat](const platform::DocumentSnapshot& snapshot) { seat.Room = snapshot; }));
        seat.Listeners.push_back(
            rooms->GetOnlineStatusDoc(roomId_).AddValueListener([&seat](const auto& event) {
                if (event.Snapshot) {
                    seat.Presence = event.Snapshot->GetValue();
                }
            }));
        seat.Listeners.push_back(chat::ChatOperations::GetChatOperations(*seat.Device)
                                     ->GetRoomChatRef(roomId_)
                                     .LimitToLast(20)
                                     .AddChildAddedListener([&seat](const auto& event) {
                                         if (event.Snapshot) {
                                             seat.ChatKeys.push_back(event.Snapshot->Key());
                                         }
                                     }));
        Settle();
    }

    // Waits until every listener has delivered what the server now holds.
    void Settle() {
        const auto stored = backend_->Documents().Get("room", roomId_);
        const auto presence = backend_->Tree().Get("room/" + roomId_);
        const auto chat = backend_->Tree().Get("chat/room/" + roomId_);
        const auto messages = chat.is_object() ? chat.get_object().size() : 0;
        const bool settled = PumpUntil([&] {
            return std::all_of(seats_.begin(), seats_.end(), [&](const Seat& seat) {
                return seat.Listeners.empty() ||
                       (seat.Room && seat.Room->Version == stored.Version && seat.Presence &&
                        *seat.Presence == presence && seat.ChatKeys.size() == messages);
            });
        });
        if (!settled) {
            throw std::runtime_error("the listeners did not catch up with the server");
        }
    }

private:
    struct Device {
        std::shared_ptr<MemoryLogSink> Log;
        std::unique_ptr<DeviceContext> Context;
        std::shared_ptr<platform::CloudApp> App;
    };

    // Seeded before the backend draws its key; outlives every draw.
    SeededServerRandom random_{kSeed};
    Clock::time_point began_ = Clock::now();
    std::shared_ptr<server::Backend> backend_ = std::make_shared<server::Backend>();
    std::shared_ptr<FrameLog> log_ = std::make_shared<FrameLog>();
    std::deque<Device> devices_;
    std::deque<Seat> seats_;
    std::string roomId_;
};

// ---------------------------------------------------------------------------------------------
// The game

struct RoundPlan {
    std::int32_t RejectedTeams = 0;
    bool QuestPasses = true;
};
// A rejected team, a failed battle, three won ones, and then the Assassin names the wrong player.
const std::array<RoundPlan, 4> kPlan{{{1, true}, {0, false}, {0, true}, {0, true}}};

game::MoveChoice Choose(RecordedTable& table, MoveKind move, const model::Room& view) {
    game::MoveChoice choice;
    const auto round = view.GamePlay->CurrentRound;
    const auto& plan = kPlan.at(static_cast<std::size_t>(round - 1));
    switch (move) {
        case MoveKind::PickTeam: {
            // The crown holder and the seats after it.
            const auto& players = *view.Players;
            const auto n = static_cast<std::int32_t>(players.size());
            const auto holder = model::CrownHolder(view).value().UserId;
            std::int32_t start = 0;
            for (std::int32_t i = 0; i < n; ++i) {
                if (players[static_cast<std::size_t>(i)].UserId == holder) {
                    start = i;
                }
            }
            for (std::int32_t i = 0; i < model::getMaxPlayerRound(n, round); ++i) {
                choice.Team.push_back(players[static_cast<std::size_t>((start + i) % n)].UserId);
            }
            break;
        }
        case MoveKind::VoteTeam:
            choice.Vote = model::GetRound(view, round).SkipCount >= plan.RejectedTeams;
            break;
        case MoveKind::VoteQuest:
            choice.Vote = plan.QuestPasses;
            break;
        case MoveKind::NameMerlin: {
            // The Assassin's own view hides Merlin; the stored room does not.
            const auto stored = model::RoomFromJson(
                boost::json::value(table.Backend().Documents().Get("room", table.RoomId()).Data));
            choice.MerlinGuess =
                model::CharacterOf(stored, model::GameCharacter::Servent1).value().UserId;
            break;
        }
    }
    return choice;
}

template <class T>
void ExpectRefused(RecordedTable& table, const Task<T>& task) {
    try {
        table.Await(task);
    } catch (const protocol::ServiceError& refused) {
        if (refused.Code() != protocol::ErrorCode::PermissionDenied) {
            throw;
        }
        table.Settle();
        return;
    }
    throw std::runtime_error("a move the server must refuse went through");
}

// Seats its players (the last after a look at the public list), chats in the room and in public,
// readies them, starts, plays one move at a time to the ending, and stops the game.
GameRoundStatus PlayRecordedGame(RecordedTable& table) {
    auto& owner = table.AddSeat();
    table.Await(
        rooms::RoomOperation::Instance(*owner.Device)->CreateRoomAndStartAsync(owner.Name, true));
    table.SetRoomId(rooms::RoomOperation::Instance(*owner.Device)->roomId());
    owner.UserId = rooms::RoomOperation::Instance(*owner.Device)->userId();
    table.Listen(owner);
    for (std::int32_t i = 1; i < kPlayers; ++i) {
        auto& seat = table.AddSeat();
        if (i == kPlayers - 1) {
            // The last one finds the room in the public list, as the home screen does.
            auto matchMaking = rooms::MatchMakingOperations::getOperations(*seat.Device);
            table.Await(matchMaking->MakeUserOnline());
            const auto rooms = table.Await(matchMaking->GetPublicRooms(10));
            if (rooms.size() != 1 || rooms.front().RoomId != table.RoomId()) {
                throw std::runtime_error("the public list does not show the room");
            }
        }
        const auto status = table.Await(rooms::RoomOperation::Instance(*seat.Device)
                                            ->JoinPlayerToRoom(table.RoomId(), seat.Name));
        if (status != model::RoomJoinStatus::SUCCESS) {
            throw std::runtime_error(seat.Name + " could not join");
        }
        seat.UserId = rooms::RoomOperation::Instance(*seat.Device)->userId();
        table.Listen(seat);
    }

    auto& talker = table.Seats()[1];
    table.Await(chat::ChatOperations::GetChatOperations(*talker.Device)
                    ->SendMessage(chat::ChatChannelType::ROOM, talker.Name, "good luck, all",
                                  table.RoomId()));
    table.Await(chat::ChatOperations::GetChatOperations(*table.Seats()[2].Device)
                    ->SendMessage(chat::ChatChannelType::PUBLIC, table.Seats()[2].Name,
                                  "a table of five is starting"));
    table.Settle();
    for (std::size_t i = 1; i < table.Seats().size(); ++i) {
        auto& seat = table.Seats()[i];
        table.Await(rooms::RoomOperation::Instance(*seat.Device)->MakeReady(seat.UserId, true));
        table.Settle();
    }
    // Refusals cross the wire too: a start by a player who does not own the room.
    ExpectRefused(
        table,
        game::GameOperations::GetGameOperations(*talker.Device, table.RoomId())->StartGame());
    auto ownerGame = game::GameOperations::GetGameOperations(*owner.Device, table.RoomId());
    table.Await(ownerGame->StartGame());
    table.Settle();

    bool impostorTried = false;
    for (int step = 0; step < 200; ++step) {
        const auto phase = model::getGameRoundStatus(owner.View());
        if (phase == GameRoundStatus::GOOD_TEAM_WINS || phase == GameRoundStatus::BAD_TEAM_WINS) {
            table.Await(ownerGame->StopGame());
            table.Settle();
            return phase;
        }
        // The first seat with a move due makes its first one, from its own view.
        bool moved = false;
        for (auto& seat : table.Seats()) {
            const auto view = seat.View();
            const auto due = model::DueMoves(view, seat.UserId);
            if (due.empty()) {
                continue;
            }
            if (due.front() == MoveKind::VoteTeam && !impostorTried) {
                // And a vote in the name of a player who has not voted yet.
                impostorTried = true;
                const auto round = view.GamePlay->CurrentRound;
                const auto& votes = model::GetRound(view, round).AcceptOrReject;
                const auto other = std::find_if(
                    table.Seats().begin(), table.Seats().end(), [&](const Seat& candidate) {
                        return candidate.UserId != seat.UserId &&
                               !model::FindVote(votes, candidate.UserId);
                    });
                ExpectRefused(table,
                              game::GameOperations::GetGameOperations(*seat.Device, table.RoomId())
                                  ->AcceptOrReject(round, other->UserId, true));
            }
            table.Await(game::MakeDueMove(
                game::GameOperations::GetGameOperations(*seat.Device, table.RoomId()), due.front(),
                view, seat.UserId, Choose(table, due.front(), view)));
            table.Settle();
            moved = true;
            break;
        }
        if (!moved) {
            throw std::runtime_error("no move is due in phase " +
                                     std::string(model::StatusName(phase)));
        }
    }
    throw std::runtime_error("the game did not end");
}

std::string FixturePath() {
    return VALSKARN_RECORDED_GAME_FIXTURE;
}

TEST(RecordedGameTest, EveryFrameOfAWholeGameIsAsRecorded) {
    Recording recording;
    {
        RecordedTable table;
        EXPECT_EQ(PlayRecordedGame(table), GameRoundStatus::GOOD_TEAM_WINS);
        table.Log().Stop();
        Normaliser normalise(table.Began(), Clock::now());
        recording = Render(table.Log().Connections(), normalise);
    }

    const char* rewrite = std::getenv(kRewriteVariable);
    if (rewrite != nullptr && *rewrite != '\0') {
        std::ofstream(FixturePath(), std::ios::trunc) << ToText(recording);
        GTEST_SKIP() << "wrote " << FixturePath();
    }
    std::ifstream in(FixturePath());
    ASSERT_TRUE(in) << "no fixture at " << FixturePath() << "; write one with " << kRewriteVariable
                    << "=1";
    const auto difference = FirstDifference(FromText(in), recording);
    if (difference) {
        // The whole recording beside the test's working directory, to diff with the fixture.
        const auto made = std::filesystem::absolute("recorded-game.made.frames");
        std::ofstream(made, std::ios::trunc) << ToText(recording);
        ADD_FAILURE() << "The wire changed (this game's frames are in " << made.string()
                      << "); if it is meant to, rewrite the fixture with " << kRewriteVariable
                      << "=1 and read its diff.\n"
                      << *difference;
    }
}

}  // namespace
}  // namespace valskarn::testing
