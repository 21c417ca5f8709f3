// budget_bench: what the write budget shared over etcd costs. One, then three nodes' budgets
// (each its own etcd client, as each node has) on a fresh three-member etcd cluster on
// loopback; writer threads take writes for their users at the nodes in turn, so that every
// node sees each user's writes. Prints, per deployment and workload, the writes taken per
// second and the etcd requests per write (counted by the members themselves, from their
// /metrics: every gRPC call they answered while the workload ran), after a warm-up in which
// the grants grow to what each user spends.
//
// Workloads:
//   flood   users with a budget no one reaches (only the shared bucket's cost is measured),
//           each thread writing as fast as it can
//   players users at a steady 10 writes a second each, under the default budget (300, 30/s)
//   flooders users writing as fast as they can under the default budget: nearly every write is
//           refused, and a refusal must cost etcd nothing

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/etcd/EtcdWriteBudget.hpp"
#include "tools/launch/EtcdCluster.hpp"

namespace {

using namespace std::chrono_literals;
using valskarn::server::rules::WriteBudget;
using valskarn::server::rules::WriteBudgetLimits;

struct Workload {
    std::string Name;
    WriteBudgetLimits Limits;
    int Users = 0;
    double PerUserRate = 0;  // writes a second per user; 0: as fast as possible
};

// Every gRPC request the members answered so far.
double RequestsAnswered(const valskarn::launch::EtcdCluster& cluster) {
    double total = 0;
    for (int member = 0; member < cluster.Size(); ++member) {
        const auto command = "curl -s " + cluster.ClientUrl(member) + "/metrics";
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) {
            throw std::runtime_error("cannot run curl");
        }
        char line[1024];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            const std::string text(line);
            if (text.starts_with("grpc_server_handled_total{")) {
                total += std::stod(text.substr(text.rfind(' ') + 1));
            }
        }
        pclose(out);
    }
    return total;
}

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> parts;
    std::stringstream in(list);
    for (std::string part; std::getline(in, part, ',');) {
        parts.push_back(part);
    }
    return parts;
}

struct Figures {
    double WritesPerSecond = 0;
    double RequestsPerWrite = 0;
    double RefusedPerSecond = 0;
};

Figures Run(const valskarn::launch::EtcdCluster& cluster, int nodes, const Workload& workload,
            int threads, std::chrono::duration<double> warmUp, std::chrono::duration<double> length,
            const std::string& prefix) {
    valskarn::server::etcd::EtcdStoreOptions store;
    store.Endpoints = Split(cluster.Endpoints());
    store.Prefix = prefix;
    std::vector<std::unique_ptr<WriteBudget>> budgets;
    for (int i = 0; i < nodes; ++i) {
        budgets.push_back(valskarn::server::etcd::MakeEtcdWriteBudget(
            store, workload.Limits, [] { return std::chrono::system_clock::now(); }));
    }
    if (nodes == 0) {  // one node on its own: the budget in its memory
        budgets.push_back(std::make_unique<valskarn::server::rules::LocalWriteBudget>(
            workload.Limits, [] { return std::chrono::system_clock::now(); }));
    }
    std::atomic<long> taken{0};
    std::atomic<long> refused{0};
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            std::size_t turn = static_cast<std::size_t>(t);
            long writes = 0;
            while (!stop) {
                for (int u = t; u < workload.Users && !stop; u += threads) {
                    const auto user = "user" + std::to_string(u);
                    auto& budget = *budgets[turn++ % budgets.size()];
                    (budget.TryTake(user) ? taken : refused)++;
                }
                ++writes;
                if (workload.PerUserRate > 0) {
                    // The next round of this thread's users is due at writes / rate.
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(writes / workload.PerUserRate)));
                }
            }
        });
    }
    // Counted once the grants have grown to what each user spends.
    std::this_thread::sleep_for(warmUp);
    const double before = RequestsAnswered(cluster);
    const long takenBefore = taken;
    const long refusedBefore = refused;
    const auto counted = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const double requests = RequestsAnswered(cluster) - before;
    const long writes = taken - takenBefore;
    const long refusals = refused - refusedBefore;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - counted;
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    Figures figures;
    figures.WritesPerSecond = static_cast<double>(writes) / elapsed.count();
    figures.RequestsPerWrite = writes > 0 ? requests / static_cast<double>(writes) : 0;
    figures.RefusedPerSecond = static_cast<double>(refusals) / elapsed.count();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"What the write budget shared over etcd costs"};
    // 0: one node's own budget in memory, as on SQLite (beside the others, same conditions).
    std::vector<int> nodeCounts{0, 1, 3};
    double seconds = 10;
    double warmUp = 6;
    int threads = 16;
    int members = 3;
    app.add_option("--nodes", nodeCounts, "Node counts to run (0: a node's budget in memory)")
        ->delimiter(',');
    app.add_option("--seconds", seconds, "Length of each workload, counted");
    app.add_option("--warm-up", warmUp, "Time each workload runs before it is counted");
    app.add_option("--threads", threads, "Writer threads");
    app.add_option("--etcd-members", members, "Members of the etcd cluster");
    CLI11_PARSE(app, argc, argv);

    const std::vector<Workload> workloads{
        {"flood", {1e9, 1e9}, 64, 0},
        {"players", {300, 30}, 500, 10},
        {"flooders", {300, 30}, 64, 0},
    };
    std::cout << "| budget (nodes) | workload | writes taken/s | etcd requests per write taken | "
                 "refused/s |\n"
                 "|---|---|---|---|---|\n";
    for (const auto nodes : nodeCounts) {
        valskarn::launch::EtcdClusterOptions options;
        options.Members = members;
        valskarn::launch::EtcdCluster cluster(options);
        int run = 0;
        for (const auto& workload : workloads) {
            const auto figures =
                Run(cluster, nodes, workload, threads, std::chrono::duration<double>(warmUp),
                    std::chrono::duration<double>(seconds), "bench" + std::to_string(run++) + "/");
            std::cout << "| " << (nodes == 0 ? std::string("in memory") : std::to_string(nodes))
                      << " | " << workload.Name << " | " << std::fixed << std::setprecision(0)
                      << figures.WritesPerSecond << " | " << std::setprecision(3)
                      << figures.RequestsPerWrite << " | " << std::setprecision(0)
                      << figures.RefusedPerSecond << " |\n"
                      << std::flush;
        }
    }
    return 0;
}
