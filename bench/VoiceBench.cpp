// Figures of the voice relay on loopback:
//  1. forwarding: many speakers at once, 20 ms frames of 60 bytes (24 kbit/s Opus), each frame
//     stamped with its send time; the delay from send to receipt at every other member (median,
//     p99), frames forwarded per second and what was dropped; the relay's own time per frame
//     stage by stage (receive, open, route, seal, send), what its slowest frames spent it on,
//     and the relay's CPU per forwarded frame;
//  2. end to end: an impulse through capture, Opus encode, relay, jitter buffer, Opus decode
//     and playback between two real voice clients (median, p95), with the bytes per second one
//     speaker puts on the wire;
//  3. the same through simulated sound cards at 48 kHz stereo: the captured card's 10 ms chunks
//     cut into frames (CaptureFramer), and the playing card reading 10 ms at a time from the
//     mixer (PlaybackMixer) with 40 ms in its own buffer, as the app's Qt devices do.
//
//   voice_bench [speakers (1000)] [room size (5)] [seconds (5)] [impulses (40)]
//               [relay threads (valskarn-server's voice-threads)] [client threads (4)]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "server/Backend.hpp"
#include "server/net/Settings.hpp"
#include "server/voice/VoiceRelay.hpp"
#include "voice/VoiceClient.hpp"
#include "voice/audio/DeviceAudio.hpp"
#include "voice/audio/OpusCodec.hpp"
#include "voice/client/RelayConnection.hpp"

namespace {

using namespace valskarn;
using namespace valskarn::voice;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

// All values stay 0 when there were no samples.
struct Percentiles {
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
};

// Takes its own copy, so sorting leaves the caller's order alone.
Percentiles Of(std::vector<double> samples) {
    Percentiles p;
    if (samples.empty()) {
        return p;
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        // The position is rounded down and kept inside the list: with 40 samples, p50 is index 20
        // and p99 is index 39. With a single sample, every percentile is that sample.
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    p.p50 = at(0.50);
    p.p95 = at(0.95);
    p.p99 = at(0.99);
    p.max = samples.back();
    return p;
}

struct World {
    std::shared_ptr<server::Backend> backend = server::Backend::InMemory();
    std::shared_ptr<server::voice::VoiceTokens> tokens =
        std::make_shared<server::voice::VoiceTokens>(std::chrono::seconds(90));
    std::unique_ptr<server::voice::VoiceRelay> relay;

    explicit World(int threads, bool timeStages = false) {
        server::voice::VoiceRelayOptions options;
        options.Port = 0;
        options.Threads = threads;
        options.TimeStages = timeStages;
        relay = std::make_unique<server::voice::VoiceRelay>(backend, tokens, options);
        relay->Start();
    }
    void Room(const std::string& id, const std::vector<std::string>& users) {
        json::array players;
        for (const auto& user : users) {
            players.push_back(json::object{{"UserId", user}, {"Name", user}});
        }
        server::DocumentWrite write;
        write.Collection = "room";
        write.Id = id;
        write.Data = json::object{{"RoomId", id}, {"Players", std::move(players)}};
        backend->Documents().Commit({}, {write});
    }
    std::string Token(const std::string& user, const std::string& channel = "") {
        json::object args{{"kind", channel.empty() ? "login" : "channel"}};
        if (!channel.empty()) {
            args["channel"] = channel;
        }
        return std::string(relay->MintToken(args, user).as_object().at("token").as_string());
    }
};

// The relay's own time per frame, stage by stage, and what its slowest 1% spent it on.
void PrintStages(std::vector<server::voice::VoiceRelayStageTimes> frames) {
    using Stage = float server::voice::VoiceRelayStageTimes::*;
    const std::pair<const char*, Stage> stages[] = {
        {"receive", &server::voice::VoiceRelayStageTimes::Receive},
        {"open", &server::voice::VoiceRelayStageTimes::Open},
        {"route", &server::voice::VoiceRelayStageTimes::Route},
        {"seal", &server::voice::VoiceRelayStageTimes::Seal},
        {"send", &server::voice::VoiceRelayStageTimes::Send}};
    if (frames.empty()) {
        return;
    }
    std::sort(frames.begin(), frames.end(),
              [](const auto& a, const auto& b) { return a.Total() < b.Total(); });
    const auto slowest = std::max<std::size_t>(1, frames.size() / 100);
    std::printf("  in the relay (us)   p50      p99      max      mean of the slowest 1%%\n");
    auto row = [&](const char* name, auto value) {
        std::vector<double> all;
        all.reserve(frames.size());
        for (const auto& frame : frames) {
            all.push_back(value(frame));
        }
        double tail = 0;
        for (std::size_t i = frames.size() - slowest; i < frames.size(); ++i) {
            tail += value(frames[i]);
        }
        const auto p = Of(std::move(all));
        std::printf("    %-8s %10.1f %8.1f %8.1f %10.1f\n", name, p.p50, p.p99, p.max,
                    tail / static_cast<double>(slowest));
    };
    for (const auto& [name, stage] : stages) {
        row(name, [stage](const auto& frame) { return static_cast<double>(frame.*stage); });
    }
    row("total", [](const auto& frame) { return static_cast<double>(frame.Total()); });
}

void Forwarding(int speakers, int roomSize, int seconds, int relayThreads, int clientThreads) {
    World world(relayThreads, true);
    std::vector<std::unique_ptr<VoiceIo>> threads;
    for (int i = 0; i < clientThreads; ++i) {
        threads.push_back(std::make_unique<VoiceIo>());
    }
    std::mutex samplesMutex;
    std::vector<double> delaysMs;
    delaysMs.reserve(static_cast<std::size_t>(speakers) * static_cast<std::size_t>(roomSize) *
                     static_cast<std::size_t>(seconds) * 50);
    std::atomic<std::uint64_t> received{0};
    std::vector<std::unique_ptr<RelayConnection>> clients;
    clients.reserve(static_cast<std::size_t>(speakers));
    for (int i = 0; i < speakers; ++i) {
        RelayConnection::Handlers handlers;
        handlers.OnAudio = [&](const wire::AudioFrame& frame) {
            std::int64_t sent = 0;
            std::memcpy(&sent, frame.Opus.data(), sizeof sent);
            const auto now = Clock::now().time_since_epoch().count();
            received.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard lock(samplesMutex);
            delaysMs.push_back(static_cast<double>(now - sent) / 1e6);
        };
        clients.push_back(std::make_unique<RelayConnection>(
            *threads[static_cast<std::size_t>(i % clientThreads)], std::move(handlers)));
    }
    for (int room = 0; room * roomSize < speakers; ++room) {
        std::vector<std::string> users;
        for (int m = 0; m < roomSize && room * roomSize + m < speakers; ++m) {
            users.push_back("u" + std::to_string(room * roomSize + m));
        }
        world.Room("R" + std::to_string(room), users);
    }
    for (int i = 0; i < speakers; ++i) {
        auto& client = *clients[static_cast<std::size_t>(i)];
        const auto user = "u" + std::to_string(i);
        const auto room = "R" + std::to_string(i / roomSize);
        client.Connect({"127.0.0.1", world.relay->Port()}).Get();
        client.Bind(client.Call<control::Login>({.Token = world.Token(user)}).Get()).Get();
        client.Call<control::Join>({.Channel = room, .Token = world.Token(user, room)}).Get();
    }
    std::vector<std::uint8_t> payload(60, 0x5a);
    const auto before = world.relay->Stats();
    const auto start = Clock::now();
    auto next = start;
    std::uint32_t sequence = 0;
    const int frames = seconds * 50;
    for (int f = 0; f < frames; ++f) {
        ++sequence;
        for (auto& client : clients) {
            const auto now = Clock::now().time_since_epoch().count();
            std::memcpy(payload.data(), &now, sizeof now);
            client->SendAudio(sequence, 20, payload);
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last frames land
    const auto stats = world.relay->Stats();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> copy;
    {
        std::lock_guard lock(samplesMutex);
        copy = delaysMs;
    }
    const auto p = Of(copy);
    const auto expected = static_cast<double>(frames) * speakers * (roomSize - 1);
    std::printf(
        "forwarding: %d speakers in rooms of %d for %d s, %d relay threads, %d client "
        "threads\n",
        speakers, roomSize, seconds, relayThreads, clientThreads);
    std::printf("  frames in %llu, datagrams out %llu (%.0f/s), received %llu of %.0f (%.2f%%)\n",
                static_cast<unsigned long long>(stats.FramesReceived),
                static_cast<unsigned long long>(stats.FramesForwarded),
                static_cast<double>(stats.FramesForwarded) / elapsed,
                static_cast<unsigned long long>(received.load()), expected,
                100.0 * static_cast<double>(received.load()) / expected);
    std::printf("  dropped: send busy %llu, flood %llu\n",
                static_cast<unsigned long long>(stats.DroppedSendBusy),
                static_cast<unsigned long long>(stats.DroppedFlood));
    std::printf("  send to receipt: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", p.p50, p.p99, p.max);
    const auto framesIn = static_cast<double>(stats.FramesReceived - before.FramesReceived);
    const auto datagramsOut = static_cast<double>(stats.FramesForwarded - before.FramesForwarded);
    const auto cpu = stats.CpuSeconds - before.CpuSeconds;
    std::printf(
        "  relay CPU %.2f s (%.0f%% of one core): %.1f us per forwarded frame, %.2f us per "
        "datagram out\n",
        cpu, 100 * cpu / elapsed, framesIn > 0 ? cpu * 1e6 / framesIn : 0.0,
        datagramsOut > 0 ? cpu * 1e6 / datagramsOut : 0.0);
    PrintStages(world.relay->StageTimes());
    clients.clear();
}

// Alice only speaks and Bob only listens. Silence is sent between the impulses, and the first loud
// frame at Bob's output after each impulse gives its delay.
void EndToEnd(int impulses) {
    World world(2);
    world.Room("ROOM01", {"alice", "bob"});
    auto aliceInput = std::make_shared<GeneratedAudioInput>();
    auto bobOutput = std::make_shared<RecordingAudioOutput>();
    VoiceClient alice({aliceInput, nullptr});
    VoiceClient bob({nullptr, bobOutput});
    alice.Initialize();
    bob.Initialize();
    const auto server = "127.0.0.1:" + std::to_string(world.relay->Port());
    // The login has to complete before the channel is joined, and both tokens are minted for the
    // same user.
    auto join = [&](VoiceClient& client, const std::string& user) {
        auto login = client.GetLoginSession({"valskarn", user, "valskarn", user});
        login->BeginLogin(server, world.Token(user)).Get();
        auto channel = login->GetChannelSession({"valskarn", "ROOM01", "valskarn"});
        channel->Connect(true, false, true, world.Token(user, "ROOM01")).Get();
    };
    join(alice, "alice");
    join(bob, "bob");

    std::mutex mutex;
    std::condition_variable heard;
    Clock::time_point heardAt{};
    bobOutput->OnPlayed([&] {
        const auto frames = bobOutput->Frames();
        // A lower level value means a louder frame here: silence stays above the limit and the
        // tone falls below it.
        if (LevelOf(frames.back().Frame) < 30) {
            std::lock_guard lock(mutex);
            // An empty time point stands for "not heard yet". Only the first loud frame is
            // recorded, so a tone spread over two played frames counts once.
            if (heardAt == Clock::time_point{}) {
                heardAt = Clock::now();
                heard.notify_all();
            }
        }
    });

    std::vector<double> delaysMs;
    VoiceEncoder probe;
    std::size_t opusBytes = 0;
    int opusFrames = 0;
    auto next = Clock::now();
    std::int64_t sample = 0;
    // Hands over one frame and waits for its 20 ms slot, as a microphone would. `sample` runs on
    // through silence as well, so the tone is generated at its true position in the stream.
    auto emit = [&](const PcmFrame& frame) {
        aliceInput->Emit(frame);
        opusBytes += probe.Encode(frame).size();
        ++opusFrames;
        sample += FrameSamples;
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    };
    for (int i = 0; i < impulses; ++i) {
        // 15 frames are 300 ms of silence, which lets the impulse before this one die away.
        for (int quiet = 0; quiet < 15; ++quiet) {
            emit(SilentFrame());
        }
        {
            std::lock_guard lock(mutex);
            // Cleared after the silence, not before it, so a late tail of the last tone cannot be
            // taken for the new one.
            heardAt = {};
        }
        // Taken before the frame is handed over, so encoding is part of the delay.
        const auto sent = Clock::now();
        emit(ToneFrame(1000, 0.9, sample));
        std::unique_lock lock(mutex);
        // The tone may already have been heard while `emit` was sleeping; the condition is checked
        // first, so the wait then ends at once. An impulse not heard within a second adds no
        // sample and lowers the count of those heard.
        if (heard.wait_for(lock, std::chrono::seconds(1),
                           [&] { return heardAt != Clock::time_point{}; })) {
            delaysMs.push_back(std::chrono::duration<double, std::milli>(heardAt - sent).count());
        }
    }
    const auto p = Of(delaysMs);
    // A speaker talks without pause: one second of tone at the voice bitrate.
    VoiceEncoder talker;
    std::size_t talkBytes = 0;
    for (int i = 0; i < 50; ++i) {
        // 50 frames of 20 ms are exactly one second, so the sum of their sizes is already in bytes
        // per second.
        talkBytes += talker.Encode(ToneFrame(440, 0.5, i * FrameSamples)).size();
    }
    (void)opusBytes;
    (void)opusFrames;
    const double opusPerSecond = static_cast<double>(talkBytes);
    // On the wire per frame: our header (24 bytes up, 12 down) plus IPv4 and UDP (28 bytes).
    std::printf(
        "end to end: %zu of %d impulses heard; capture to playback p50 %.1f ms, p95 %.1f "
        "ms, max %.1f ms\n",
        delaysMs.size(), impulses, p.p50, p.p95, p.max);
    // At 50 frames a second, headers add 50 × (24 + 28) = 2600 bytes/s on the way up and 50 × (12
    // + 28) = 2000 on the way down, whatever the codec produces.
    std::printf(
        "  Opus %.0f bytes/s (%.1f kbit/s); up %.0f bytes/s, down %.0f bytes/s per "
        "speaker with headers\n",
        opusPerSecond, opusPerSecond * 8 / 1000,
        opusPerSecond + 50 * (wire::AudioUpFixedBytes + 28.0),
        opusPerSecond + 50 * (wire::AudioDownFixedBytes + 28.0));
    // The playback callback uses `mutex`, `heard` and `heardAt`, which are declared after the
    // clients and destroyed before them, so the clients are shut down while these still exist.
    alice.Uninitialize();
    bob.Uninitialize();
}

// The voice client's output into the mixer a sound card reads from.
// Notes when the first loud frame reached it, for the breakdown of the delay.
class MixerOutput : public AudioOutput {
public:
    explicit MixerOutput(PlaybackMixer& mixer) : mixer_(mixer) {}
    std::string Name() const override { return "mixer"; }
    void Play(const std::string& channel, const std::string& userId,
              std::span<const std::int16_t> frame) override {
        if (LevelOf(frame) < 30) {
            std::lock_guard lock(mutex_);
            if (loudAt_ == Clock::time_point{}) {
                loudAt_ = Clock::now();
            }
        }
        mixer_.Add(channel + "/" + userId, frame);
    }
    // When the first loud frame came since the last call.
    Clock::time_point TakeLoudAt() {
        std::lock_guard lock(mutex_);
        return std::exchange(loudAt_, Clock::time_point{});
    }

private:
    PlaybackMixer& mixer_;
    std::mutex mutex_;
    Clock::time_point loudAt_{};
};

void EndToEndThroughSoundCards(int impulses) {
    constexpr int kChunkMs = 10;
    constexpr int kCardBufferMs = 40;
    const DeviceFormat card{48000, 2, SampleFormat::Float};
    const auto chunkFrames = static_cast<std::size_t>(card.Rate * kChunkMs / 1000);
    World world(2);
    world.Room("ROOM01", {"alice", "bob"});
    auto aliceInput = std::make_shared<GeneratedAudioInput>();
    PlaybackMixer mixer(card);
    auto bobOutput = std::make_shared<MixerOutput>(mixer);
    VoiceClient alice({aliceInput, nullptr});
    VoiceClient bob({nullptr, bobOutput});
    alice.Initialize();
    bob.Initialize();
    const auto server = "127.0.0.1:" + std::to_string(world.relay->Port());
    for (auto [client, user] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
        auto login = client->GetLoginSession({"valskarn", user, "valskarn", user});
        login->BeginLogin(server, world.Token(user)).Get();
        auto channel = login->GetChannelSession({"valskarn", "ROOM01", "valskarn"});
        channel->Connect(true, false, true, world.Token(user, "ROOM01")).Get();
    }

    std::atomic<bool> running{true};
    std::mutex mutex;
    Clock::time_point heardAt{};
    Clock::time_point readAt{};  // when the card read the click from the mixer
    // The playing card: 10 ms every 10 ms; what it reads now sounds once its buffer has played.
    std::thread playing([&] {
        std::vector<char> bytes(chunkFrames * card.BytesPerFrame());
        auto next = Clock::now();
        while (running) {
            mixer.Read(bytes);
            const auto mono = DecodeToMono(bytes, card);
            for (std::size_t i = 0; i < mono.size(); ++i) {
                if (std::abs(mono[i]) > 8000) {
                    std::lock_guard lock(mutex);
                    if (heardAt == Clock::time_point{}) {
                        readAt =
                            Clock::now() + std::chrono::microseconds(i * 1'000'000 / card.Rate);
                        heardAt = readAt + std::chrono::milliseconds(kCardBufferMs);
                    }
                    break;
                }
            }
            next += std::chrono::milliseconds(kChunkMs);
            std::this_thread::sleep_until(next);
        }
    });

    // The capturing card: 10 ms chunks, each handed over as its last sample comes in.
    CaptureFramer framer(card);
    std::vector<double> delaysMs;
    // Where the time went: the click waiting for its frame to fill, the frame's way from
    // capture to playback (encode, relay, jitter buffer, decode), the mixer's lead, the card.
    std::vector<double> framingMs, deliveryMs, mixerMs, cardMs;
    Clock::time_point framedAt{};
    auto next = Clock::now();
    auto capture = [&](const std::vector<std::int16_t>& mono) {
        std::vector<char> bytes(mono.size() * card.BytesPerFrame());
        EncodeFromMono(mono, card, bytes);
        framer.Push(bytes, [&](std::span<const std::int16_t> frame) {
            if (LevelOf(frame) < 30 && framedAt == Clock::time_point{}) {
                framedAt = Clock::now();
            }
            aliceInput->Emit(frame);
        });
        next += std::chrono::milliseconds(kChunkMs);
        std::this_thread::sleep_until(next);
    };
    const std::vector<std::int16_t> quiet(chunkFrames, 0);
    for (int i = 0; i < impulses; ++i) {
        for (int q = 0; q < 30; ++q) {
            capture(quiet);
        }
        {
            std::lock_guard lock(mutex);
            heardAt = {};
        }
        framedAt = {};
        bobOutput->TakeLoudAt();
        // A click at the chunk's first sample, spoken 10 ms before the chunk is handed over.
        std::vector<std::int16_t> click(chunkFrames, 0);
        for (std::size_t s = 0; s < chunkFrames; ++s) {
            click[s] = static_cast<std::int16_t>(
                std::lround(29000 * std::sin(2 * 3.14159265 * 1000.0 * s / card.Rate)));
        }
        const auto spoken = Clock::now() - std::chrono::milliseconds(kChunkMs);
        capture(click);
        // The card goes on capturing while the click travels (it may sit in a half frame).
        for (int q = 0; q < 100; ++q) {
            {
                std::lock_guard lock(mutex);
                if (heardAt != Clock::time_point{}) {
                    using Ms = std::chrono::duration<double, std::milli>;
                    delaysMs.push_back(Ms(heardAt - spoken).count());
                    const auto playedAt = bobOutput->TakeLoudAt();
                    if (framedAt != Clock::time_point{} && playedAt != Clock::time_point{}) {
                        framingMs.push_back(Ms(framedAt - spoken).count());
                        deliveryMs.push_back(Ms(playedAt - framedAt).count());
                        mixerMs.push_back(Ms(readAt - playedAt).count());
                        cardMs.push_back(Ms(heardAt - readAt).count());
                    }
                    break;
                }
            }
            capture(quiet);
        }
    }
    running = false;
    playing.join();
    const auto p = Of(delaysMs);
    std::printf(
        "through sound cards (48 kHz stereo, 10 ms chunks, %d ms card buffer): %zu of %d heard; "
        "p50 %.1f ms, p95 %.1f ms, max %.1f ms; mixer dropped %llu frames\n",
        kCardBufferMs, delaysMs.size(), impulses, p.p50, p.p95, p.max,
        static_cast<unsigned long long>(mixer.Dropped()));
    // Means, which add up to the mean delay (a click late in its frame waits less for the frame
    // to fill and as much longer in the mixer, since its frame starts playing before it).
    auto mean = [](const std::vector<double>& samples) {
        return samples.empty() ? 0.0
                               : std::accumulate(samples.begin(), samples.end(), 0.0) /
                                     static_cast<double>(samples.size());
    };
    std::printf(
        "  where it goes (means): capture and framing %.1f ms, encode + relay + jitter buffer + "
        "decode %.1f ms, mixer %.1f ms, card buffer %.1f ms; total %.1f ms\n",
        mean(framingMs), mean(deliveryMs), mean(mixerMs), mean(cardMs), mean(delaysMs));
    alice.Uninitialize();
    bob.Uninitialize();
}

}  // namespace

int main(int argc, char** argv) {
    const int speakers = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int roomSize = argc > 2 ? std::atoi(argv[2]) : 5;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int impulses = argc > 4 ? std::atoi(argv[4]) : 40;
    const int relayThreads =
        argc > 5 ? std::atoi(argv[5]) : server::net::ServerSettings{}.VoiceThreads;
    const int clientThreads = argc > 6 ? std::atoi(argv[6]) : 4;
    if (speakers < 2 || roomSize < 2 || seconds < 1 || impulses < 1 || relayThreads < 1 ||
        clientThreads < 1) {
        std::fprintf(stderr,
                     "usage: voice_bench [speakers] [room size] [seconds] [impulses] [relay "
                     "threads] [client threads]\n");
        return 2;
    }
    EndToEnd(impulses);
    EndToEndThroughSoundCards(impulses);
    Forwarding(speakers, roomSize, seconds, relayThreads, clientThreads);
    return 0;
}
