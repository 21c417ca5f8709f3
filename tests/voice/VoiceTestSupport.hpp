/*
 * Lets a test drive a real relay inside its own process: RelayWorld starts one, SetRoom puts
 * players into its backend, and Member logs a client in, binds it and joins it to a channel, in
 * that order. Answers to requests come back from Call, while events, audio and the closing of the
 * connection arrive as callbacks that RawClient records under its Inbox. The test thread waits on
 * that record or copies it through the same Inbox. Nothing here clears the record, so a wait also
 * sees what arrived before it began.
 */
#pragma once
// A relay on loopback over an in-memory backend with rooms written straight into the store, and
// a small client that records what the relay sends it. Shared by the relay and client tests.

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/Backend.hpp"
#include "server/voice/VoiceRelay.hpp"
#include "support/TestCertificate.hpp"
#include "voice/client/RelayConnection.hpp"

namespace valskarn::voice::testing {

using namespace std::chrono_literals;

// An upper bound, not a pause: a wait ends as soon as its condition holds, so only one that stays
// false costs the full ten seconds.
inline constexpr auto kWait = 10s;

// Waits on a condition that callbacks of other threads make true; never a timed sleep.
class Inbox {
public:
    // The change runs under the mutex that WaitFor holds while checking, so no update can slip
    // between a failed check and the sleep that follows it.
    template <class F>
    void Change(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    // Checks `done` before sleeping, so an earlier change counts; returns false if it still fails
    // at the timeout. `done` runs with the mutex held and must not call back into the same Inbox,
    // because the mutex is not recursive.
    template <class P>
    bool WaitFor(P&& done, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }
    // Plain `auto` returns by value, so even a reference from `read` is copied before the lock is
    // released.
    template <class F>
    auto Read(F&& read) {
        std::lock_guard lock(mutex_);
        return read();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

inline std::uint32_t SourceOfJoin(const boost::json::object& joinResult) {
    return static_cast<std::uint32_t>(joinResult.at("source").to_number<std::int64_t>());
}

inline bool IsEvent(const boost::json::object& event, std::string_view kind) {
    // An event with no name, or one that is not a string, simply does not match instead of
    // throwing.
    const auto* name = event.if_contains("event");
    return name != nullptr && name->is_string() && name->get_string() == kind;
}

struct ReceivedAudio {
    std::uint32_t Source;
    std::uint32_t Sequence;
    std::uint8_t Level;
    std::size_t Bytes;
};

// One raw relay client: control requests and the audio it receives.
class RawClient {
public:
    RawClient(VoiceIo& io, std::uint16_t port, RelayTls tls = {},
              const std::string& host = "127.0.0.1") {
        // The handlers are in place before Connect, so nothing that arrives early is missed. They
        // capture `this`, so the client must stay at one address.
        RelayConnection::Handlers handlers;
        handlers.OnEvent = [this](const boost::json::object& event) {
            inbox.Change([&] { events.push_back(event); });
        };
        handlers.OnAudio = [this](const wire::AudioFrame& frame) {
            inbox.Change([&] {
                audio.push_back({frame.Source, frame.Sequence, frame.Level, frame.Opus.size()});
            });
        };
        handlers.OnClosed = [this](const std::string&) { inbox.Change([&] { closed = true; }); };
        relay = std::make_unique<RelayConnection>(io, std::move(handlers), std::move(tls));
        relay->Connect({host, port}).Get();
    }

    boost::json::object Call(const std::string& op, boost::json::object args = {}) {
        auto task = relay->Request(op, std::move(args));
        // Bounds the wait before Get, so an unanswered request fails the test instead of hanging
        // it.
        if (!task.WaitFor(kWait)) {
            throw std::runtime_error("no answer to " + op);
        }
        return task.Get();
    }
    // The error code of a refused request.
    std::string Refusal(const std::string& op, boost::json::object args = {}) {
        // Only a ServiceError counts as a refusal; the timeout thrown by Call passes through to
        // the test.
        try {
            Call(op, std::move(args));
        } catch (const protocol::ServiceError& error) {
            return std::string(error.CodeName());
        }
        return "accepted";
    }
    void LoginAndBind(const std::string& token) {
        const auto result = Call("login", {{"token", token}});
        relay->Bind(control::Login::Result::Decode(result)).Get();
    }
    std::size_t EventCount(const std::string& kind) {
        return inbox.Read([&] {
            return static_cast<std::size_t>(std::count_if(
                events.begin(), events.end(), [&](const auto& e) { return IsEvent(e, kind); }));
        });
    }
    // `count` is a total since the client connected: after one matching event, waiting for the
    // next takes 2, as 1 returns at once.
    bool WaitForEvent(const std::string& kind, std::size_t count = 1) {
        return inbox.WaitFor([&] {
            return static_cast<std::size_t>(
                       std::count_if(events.begin(), events.end(),
                                     [&](const auto& e) { return IsEvent(e, kind); })) >= count;
        });
    }
    // `match` runs under the inbox lock, so it must not call Audio() or EventCount() on this
    // client.
    bool WaitForAudio(std::function<bool(const ReceivedAudio&)> match) {
        return inbox.WaitFor([&] { return std::any_of(audio.begin(), audio.end(), match); });
    }
    std::vector<ReceivedAudio> Audio() {
        return inbox.Read([&] { return audio; });
    }

    Inbox inbox;
    std::vector<boost::json::object> events;
    std::vector<ReceivedAudio> audio;
    bool closed = false;
    std::uint32_t source = 0;  // in the channel joined by RelayWorld::Member
    // Declared last, so it is destroyed first, while the inbox and lists its handlers write to
    // still exist.
    std::unique_ptr<RelayConnection> relay;
};

using valskarn::testing::TestCertificate;

class RelayWorld {
public:
    // Options passed here replace Defaults() entirely, so a test that changes one setting should
    // start from Defaults().
    explicit RelayWorld(
        server::voice::VoiceRelayOptions options = Defaults(),
        server::voice::VoiceTokens::Clock clock = server::voice::VoiceTokens::SystemClock)
        : backend(server::Backend::InMemory()),
          tokens(std::make_shared<server::voice::VoiceTokens>(std::chrono::seconds(90), clock)),
          relay(backend, tokens, options) {
        relay.Start();
    }

    static server::voice::VoiceRelayOptions Defaults() {
        server::voice::VoiceRelayOptions options;
        // Port 0 lets the system pick a free port, so clients must ask relay.Port() for the real
        // one.
        options.Port = 0;
        // One thread keeps datagrams in the order sent, so "after this frame" means something.
        options.Threads = 1;
        return options;
    }

    // Writes the room with these players (user id → name).
    void SetRoom(const std::string& roomId, const std::map<std::string, std::string>& players) {
        // The map is ordered by user id, so players are listed that way whatever order the test
        // gives: bob, alice is stored as alice, bob.
        boost::json::array list;
        for (const auto& [id, name] : players) {
            list.push_back(boost::json::object{{"UserId", id}, {"Name", name}, {"IsReady", false}});
        }
        server::DocumentWrite write;
        write.Collection = "room";
        write.Id = roomId;
        write.Data = boost::json::object{{"RoomId", roomId}, {"Players", std::move(list)}};
        backend->Documents().Commit({}, {write});
    }

    std::string Token(const std::string& userId, const std::string& channel = "") {
        // Token("alice") asks for kind "login" with no channel key; Token("alice", "ROOM01") asks
        // for kind "channel" with that channel.
        boost::json::object args{{"kind", channel.empty() ? "login" : "channel"}};
        if (!channel.empty()) {
            args["channel"] = channel;
        }
        return std::string(relay.MintToken(args, userId).as_object().at("token").as_string());
    }

    // A client logged in, bound and joined to `channel`.
    std::unique_ptr<RawClient> Member(const std::string& userId, const std::string& channel) {
        auto client = std::make_unique<RawClient>(io, relay.Port());
        client->LoginAndBind(Token(userId));
        client->source = SourceOfJoin(
            client->Call("join", {{"channel", channel}, {"token", Token(userId, channel)}}));
        return client;
    }

    // Members are built in this order and destroyed in reverse: the relay is constructed from the
    // backend and tokens, so both must stay above it.
    std::shared_ptr<server::Backend> backend;
    std::shared_ptr<server::voice::VoiceTokens> tokens;
    server::voice::VoiceRelay relay;
    // Clients are made after the world and so end before this thread does.
    VoiceIo io;
};

}  // namespace valskarn::voice::testing
