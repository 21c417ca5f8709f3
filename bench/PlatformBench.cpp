// Figures of the in-process path: committed transactions per second on one contended document
// and on many documents, and listener delivery latency from commit to callback.
//
//   platform_bench [clients] [transactions per client] [latency samples]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CloudApp.hpp"
#include "platform/client/ClientApp.hpp"
#include "platform/inprocess/InProcessTransport.hpp"
#include "server/Backend.hpp"

namespace {

using namespace valskarn;
using Clock = std::chrono::steady_clock;
using platform::DocumentSnapshot;
using platform::Object;
using platform::Transaction;

// One simulated device and the app connected through it. The app is built on `*device`, so
// `device` is declared first and outlives `app` when a Client is destroyed. The unique_ptr keeps
// the device at one address while the Client itself moves into the vector.
struct Client {
    std::unique_ptr<DeviceContext> device;
    std::shared_ptr<platform::CloudApp> app;
};

// The store alone: the game's write rules are not part of these figures, so the bench clears
// the checks the backend installed.
std::shared_ptr<server::Backend> BareBackend() {
    auto backend = std::make_shared<server::Backend>();
    backend->Documents().SetWriteCheck({});
    backend->Tree().SetWriteChecks({}, {});
    // Nor meters writes: these tests and benchmarks write far faster than any player.
    backend->Documents().SetWriteAdmission({});
    backend->Tree().SetWriteAdmission({});
    backend->Functions().SetCallAdmission({});
    return backend;
}

std::vector<Client> MakeClients(const std::shared_ptr<server::Backend>& backend, int count) {
    std::vector<Client> clients;
    for (int i = 0; i < count; ++i) {
        Client client;
        // Each device has its own name and its own in-memory log, so the backend is all that the
        // clients are given in common.
        client.device = std::make_unique<DeviceContext>("bench" + std::to_string(i),
                                                        std::make_shared<MemoryLogSink>());
        client.app = platform::client::ConnectInProcess(backend, *client.device);
        clients.push_back(std::move(client));
    }
    return clients;
}

// Waits for every app to finish disposing before `clear` destroys the devices the apps were
// connected with.
void Dispose(std::vector<Client>& clients) {
    for (auto& client : clients) {
        client.app->DisposeAsync().Wait();
    }
    clients.clear();
}

// Adds one to N by reading and writing inside the same transaction. The new value comes from the
// snapshot read there, not from a count kept by the client, so clients on one document build on
// each other's results. The continuation holds `t` by reference and so needs the transaction to
// stay alive until the read has completed; `doc` is copied. N must already exist as an integer, or
// `at` and `as_int64` throw.
Task<void> Increment(const std::shared_ptr<platform::DocumentStore>& store,
                     const platform::DocumentReference& doc) {
    return store->RunTransactionAsync([doc](Transaction& t) {
        return t.GetSnapshotAsync(doc).Then([&t, doc](const DocumentSnapshot& snapshot) {
            t.Update(doc, "N", snapshot.Data.at("N").as_int64() + 1);
        });
    });
}

// Every client runs `perClient` transactions back to back on its own thread; `docOf(i)` names
// the document client i increments.
double TransactionsPerSecond(int clientCount, int perClient, bool contended) {
    auto backend = BareBackend();
    auto clients = MakeClients(backend, clientCount);
    auto docOf = [&](int i) {
        return clients[static_cast<std::size_t>(i)].app->Documents()->Collection("bench").Document(
            contended ? "shared" : "doc" + std::to_string(i));
    };
    // N has to exist before the first increment reads it. Waiting for each write here also keeps
    // the set-up out of the measured time. In the contended case the same document is simply set
    // to 0 several times.
    for (int i = 0; i < clientCount; ++i) {
        docOf(i).SetAsync(Object{{"N", 0}}).Get();
    }
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clientCount; ++i) {
        // `i` is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds because the threads are joined before these locals go away.
        threads.emplace_back([&, i] {
            auto store = clients[static_cast<std::size_t>(i)].app->Documents();
            auto doc = docOf(i);
            for (int k = 0; k < perClient; ++k) {
                auto done = Increment(store, doc);
                // A client starts its next transaction only when the last one has ended, so at
                // most `clientCount` transactions are under way at once.
                done.Wait();
                failed += done.IsSucceeded() ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The count of commits is read back from the store instead of being taken from the clients.
    // With 8 clients of 500 transactions, the shared document should hold 4000, or each of the 8
    // separate documents 500.
    std::int64_t committed = 0;
    for (int i = 0; i < (contended ? 1 : clientCount); ++i) {
        committed += backend->Documents()
                         .Get("bench", contended ? "shared" : "doc" + std::to_string(i))
                         .Data.at("N")
                         .as_int64();
    }
    // Every transaction must either show up in N or have been reported as failed. A smaller sum
    // means an increment was overwritten although its client saw success. The cast makes the
    // product 64-bit, so large arguments do not overflow an int.
    if (committed + failed != static_cast<std::int64_t>(clientCount) * perClient) {
        std::fprintf(stderr, "lost transactions: %lld committed, %d failed\n",
                     static_cast<long long>(committed), failed.load());
    }
    Dispose(clients);
    // Failed transactions took time but do not count towards the rate.
    return static_cast<double>(committed) / seconds;
}

struct Latency {
    double medianMicros = 0;
    double p99Micros = 0;
};

// Times single writes from one client to the listener of another. Two maps keyed by document
// version hold the moment of commit and the moment of delivery, and the difference is taken per
// version after the last write.
Latency ListenerLatency(int samples) {
    auto backend = BareBackend();
    auto clients = MakeClients(backend, 2);
    auto& listener = clients[0];
    auto writer = clients[1].app->Documents()->Collection("bench").Document("watched");
    writer.SetAsync(Object{{"N", 0}}).Get();

    std::mutex mutex;
    std::map<std::int64_t, Clock::time_point> committedAt;
    // A server-side observer runs at the moment each version commits.
    const auto probe =
        backend->Documents().Subscribe("bench", "watched", [&](const server::DocumentState& state) {
            // The lock is needed because this observer may run on another thread than the one that
            // reads the map below.
            std::lock_guard lock(mutex);
            committedAt[state.Version] = Clock::now();
        });
    std::map<std::int64_t, Clock::time_point> deliveredAt;
    auto registration = listener.app->Documents()->Collection("bench").Document("watched").Listen(
        [&](const DocumentSnapshot& snapshot) { deliveredAt[snapshot.Version] = Clock::now(); });

    auto& mainThread = listener.device->MainThread();
    mainThread.RunUntil([&] { return !deliveredAt.empty(); }, std::chrono::seconds(5));
    // The highest version delivered so far is the baseline. Each write below is expected to raise
    // the version by one, so if `first` is 1, write 1 makes version 2 and write 2000 makes version
    // 2001.
    const auto first = deliveredAt.rbegin()->first;
    for (int i = 1; i <= samples; ++i) {
        auto write = writer.UpdateAsync("N", i);
        // The listening device's main thread drains its queue like a frame loop would.
        mainThread.RunUntil([&] { return deliveredAt.contains(first + i); },
                            std::chrono::seconds(5));
        // The write is finished before the next one starts, so there is one version in flight at a
        // time and no queue of writes adds to the delay.
        write.Wait();
    }
    registration.Stop();
    backend->Documents().Unsubscribe(probe);

    std::vector<double> micros;
    for (std::int64_t version = first + 1; version <= first + samples; ++version) {
        std::lock_guard lock(mutex);
        // A version that was not delivered within its 5 seconds has no pair and is left out.
        // Checking with `contains` first also keeps `operator[]` from inserting an empty time
        // point.
        if (deliveredAt.contains(version) && committedAt.contains(version)) {
            micros.push_back(std::chrono::duration<double, std::micro>(deliveredAt[version] -
                                                                       committedAt[version])
                                 .count());
        }
    }
    Dispose(clients);
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) {
        return {};
    }
    // The samples are sorted, so a position is a percentile: of 2000 samples, index 1000 is the
    // median and index 1980 the p99.
    return {micros[micros.size() / 2],
            micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
    const int perClient = argc > 2 ? std::atoi(argv[2]) : 500;
    const int samples = argc > 3 ? std::atoi(argv[3]) : 2000;

    std::printf("in-process path, in-memory backend, %d clients x %d transactions\n", clients,
                perClient);
    // Each measurement builds its own backend and clients and disposes of them, so no documents or
    // connections carry over to the next one.
    std::printf("committed transactions/s, one contended document: %10.0f\n",
                TransactionsPerSecond(clients, perClient, true));
    std::printf("committed transactions/s, one document per client: %9.0f\n",
                TransactionsPerSecond(clients, perClient, false));
    const auto latency = ListenerLatency(samples);
    std::printf("listener delivery, commit to callback (%d samples): median %.1f us, p99 %.1f us\n",
                samples, latency.medianMicros, latency.p99Micros);
    return 0;
}
