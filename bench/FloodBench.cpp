// What one hostile network address can cost the server, flood by flood, while honest tables go
// on writing from another address. Each flood runs as fast as one client thread can send; the
// bench prints what the server took of it, how much its memory and its database grew, and the
// honest writers' commit latency beside the same writers' with no flood running.
//
//   flood_bench [seconds per flood=5] [honest writers=4]
//
// The flooder connects from 127.0.0.2 and the honest writers from 127.0.0.1, and no address is
// exempt from the per-address budgets, so the two stand for two peers on a network. The server
// runs in this process on a database in a fresh temporary folder, with its default settings
// otherwise (valskarn-server's).

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Records.hpp"
#include "protocol/Tree.hpp"
#include "server/HostedServices.hpp"
#include "server/net/Log.hpp"
#include "server/net/WebSocketServer.hpp"
#include "support/BenchClient.hpp"

namespace {

using namespace valskarn;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::Socket;

constexpr const char* kFlooder = "127.0.0.2";
constexpr const char* kHonest = "127.0.0.1";

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

std::uintmax_t FolderBytes(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

std::string SignIn(Socket& socket, const std::string& credential) {
    return protocol::SignInResult::Decode(
               protocol::AsMap(socket.Call(protocol::SignIn{credential}), "sign-in"))
        .UserId;
}

// A chat key of the server's alphabet made now: the time in microseconds, then random letters.
std::string PushKeyNow(std::mt19937& random) {
    const auto alphabet = protocol::tree::PushKeyAlphabet;
    auto micros =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::string key(protocol::tree::PushKeyLength, '-');
    for (std::size_t i = protocol::tree::PushKeyTimeLength; i-- > 0;) {
        key[i] = alphabet[micros % alphabet.size()];
        micros /= alphabet.size();
    }
    for (std::size_t i = protocol::tree::PushKeyTimeLength; i < key.size(); ++i) {
        key[i] = alphabet[random() % alphabet.size()];
    }
    return key;
}

// The owner's ready flag, flipped in both places a room keeps it: the honest tables' move.
protocol::UpdateDocument FlipReady(const std::string& roomId, const std::string& userId,
                                   bool ready) {
    const model::Player owner{"BENCH", userId, true, ready};
    const auto entry = model::ToJson(owner);
    return {std::string(model::paths::RoomCollection),
            roomId,
            {{std::string(model::paths::RoomOwner), entry},
             {std::string(model::paths::Players), boost::json::array{entry}}}};
}

// Writers on their own rooms, each committing one move every `pause`, timing every answer.
class HonestTables {
public:
    HonestTables(std::uint16_t port, int writers) {
        for (int i = 0; i < writers; ++i) {
            threads_.emplace_back([this, port, i] { Write(port, i); });
        }
        while (ready_.load() < writers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HonestTables() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // The latencies since the last call, sorted, in microseconds; and the refusals.
    std::vector<double> Take(int& failures) {
        std::lock_guard lock(mutex_);
        auto taken = std::move(latencies_);
        latencies_.clear();
        failures = failures_;
        failures_ = 0;
        std::sort(taken.begin(), taken.end());
        return taken;
    }

private:
    void Write(std::uint16_t port, int index) {
        Socket socket(port, kHonest);
        const auto roomId =
            bench::CreateBenchRoom(socket, "flood-bench-honest-" + std::to_string(index));
        const auto userId = SignIn(socket, "flood-bench-honest-" + std::to_string(index));
        ++ready_;
        bool ready = true;
        while (!stop_) {
            const auto start = Clock::now();
            try {
                socket.Call(FlipReady(roomId, userId, ready));
                const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
                std::lock_guard lock(mutex_);
                latencies_.push_back(took.count());
            } catch (const std::exception&) {
                std::lock_guard lock(mutex_);
                ++failures_;
            }
            ready = !ready;
            // Inside the write budget of 30 a second, as a person's phone is.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> ready_{0};
    std::mutex mutex_;
    std::vector<double> latencies_;
    int failures_ = 0;
    std::vector<std::thread> threads_;
};

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

struct FloodOutcome {
    long Tried = 0;
    long Taken = 0;
};

// Tries `attempt` until `seconds` pass; counts what the server took.
template <class Attempt>
FloodOutcome Flood(double seconds, Attempt attempt) {
    FloodOutcome outcome;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        ++outcome.Tried;
        try {
            if (attempt(outcome.Tried)) {
                ++outcome.Taken;
            }
        } catch (const std::exception&) {
        }
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 5;
    const int writers = argc > 2 ? std::stoi(argv[2]) : 4;
    // Both ends of every connection are in this process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const auto folder =
        fs::temp_directory_path() / ("valskarn-flood-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    server::net::ServerSettings settings;
    settings.Port = 0;
    settings.DataDir = folder.string();
    settings.VoicePort.reset();
    settings.AddressBudgetExempt = "";
    std::ostringstream logText;
    server::net::Log log(server::net::LogLevel::Error, logText);
    int status = 0;
    {
        server::HostedServices services(server::HostedSettingsFrom(settings), log);
        server::net::WebSocketServer server(settings, services.Backend(), log);
        server.Start();
        std::thread serving([&] { server.Run(); });
        const auto port = server.Port();
        try {
            HonestTables honest(port, writers);
            std::mt19937 random(7);
            const std::string text(150, 'x');

            struct Row {
                std::string Name;
                FloodOutcome Outcome;
                long MemoryKiB = 0;
                std::intmax_t DiskBytes = 0;
                std::vector<double> Latencies;
                int Failures = 0;
            };
            std::vector<Row> rows;
            const auto measure = [&](const std::string& name, auto&& flood) {
                int ignored = 0;
                honest.Take(ignored);
                malloc_trim(0);
                const auto memory = ResidentKiB();
                const auto disk = FolderBytes(folder);
                Row row{name, flood(), 0, 0, {}, 0};
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                malloc_trim(0);
                row.MemoryKiB = ResidentKiB() - memory;
                row.DiskBytes = static_cast<std::intmax_t>(FolderBytes(folder)) -
                                static_cast<std::intmax_t>(disk);
                row.Latencies = honest.Take(row.Failures);
                rows.push_back(std::move(row));
            };

            // The flooder's own account and room, made before its address spends its budgets.
            Socket flooder(port, kFlooder);
            const auto flooderRoom = bench::CreateBenchRoom(flooder, "flood-bench-flooder");
            const auto flooderId = SignIn(flooder, "flood-bench-flooder");
            measure("none (honest tables alone)", [&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                return FloodOutcome{};
            });
            measure("connections opened and kept", [&] {
                std::vector<std::unique_ptr<Socket>> kept;
                // Bounded by this process's descriptors, which hold both ends.
                return Flood(seconds, [&](long n) {
                    if (n > 4000) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        return false;
                    }
                    kept.push_back(std::make_unique<Socket>(port, kFlooder));
                    return true;
                });
            });
            measure("accounts (a sign-up per connection)", [&] {
                return Flood(seconds, [&](long n) {
                    Socket socket(port, kFlooder);
                    SignIn(socket, "flood-bench-account-" + std::to_string(n));
                    return true;
                });
            });
            measure("rooms created", [&] {
                return Flood(seconds, [&](long) {
                    bench::CreateBenchRoom(flooder, "flood-bench-flooder");
                    return true;
                });
            });
            measure("writes to its own room", [&] {
                bool ready = true;
                return Flood(seconds, [&](long) {
                    flooder.Call(FlipReady(flooderRoom, flooderId, ready = !ready));
                    return true;
                });
            });
            measure("public chat messages", [&] {
                return Flood(seconds, [&](long) {
                    protocol::ChatMessage message{0, "FLOODER", flooderId, text};
                    flooder.Call(protocol::SetValue{
                        protocol::tree::chat::Public() + "/" + PushKeyNow(random),
                        message.Encode()});
                    return true;
                });
            });

            std::printf(
                "%d honest writers from %s, one move each every 50 ms; flooder from %s, "
                "%.0f s a flood\n\n",
                writers, kHonest, kFlooder, seconds);
            std::printf(
                "| flood | tried | taken | memory grew | disk grew | honest p50 | honest "
                "p99 | honest refused |\n|---|---|---|---|---|---|---|---|\n");
            for (const auto& row : rows) {
                std::printf("| %s | %ld | %ld | %.1f MiB | %.1f KiB | %.2f ms | %.2f ms | %d |\n",
                            row.Name.c_str(), row.Outcome.Tried, row.Outcome.Taken,
                            static_cast<double>(row.MemoryKiB) / 1024,
                            static_cast<double>(row.DiskBytes) / 1024,
                            Quantile(row.Latencies, 0.5) / 1000,
                            Quantile(row.Latencies, 0.99) / 1000, row.Failures);
            }
        } catch (const std::exception& error) {
            std::cerr << "flood_bench: " << error.what() << "\n";
            status = 1;
        }
        server.RequestStop();
        serving.join();
    }
    fs::remove_all(folder);
    return status;
}
