/*
 * Builds the health document from the figures the caller passes in, and picks the status code from
 * how long etcd has been out of reach. The store part is put together on its own and moved into
 * the body last.
 */
#include "server/net/Health.hpp"

#include <algorithm>

#include "core/Version.hpp"
#include "protocol/Names.hpp"

namespace valskarn::server::net {

namespace {

std::int64_t Millis(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

HealthAnswer Health(const HealthInputs& inputs, etcd::EtcdReach::Clock::time_point now) {
    HealthAnswer answer;
    answer.Body = {{"status", "up"},
                   {"version", valskarn::kVersion},
                   {"protocol", protocol::Version},
                   {"connections", inputs.Connections},
                   {"uptimeSeconds", inputs.Uptime.count()}};
    boost::json::object store;
    if (inputs.Etcd == nullptr) {
        store = {{"kind", "sqlite"}, {"reachable", true}};
    } else {
        store = {{"kind", "etcd"}};
        const auto unreachable = inputs.Etcd->UnreachableFor(now);
        store["reachable"] = !unreachable.has_value();
        if (unreachable) {
            store["unreachableMs"] = Millis(*unreachable);
        }
        if (const auto contact = inputs.Etcd->SinceContact(now)) {
            store["lastContactMs"] = Millis(*contact);
        }
        // The comparison is strict: with a grace of 10 s, an outage of exactly 10 s still answers
        // 200.
        if (unreachable && *unreachable > inputs.Grace) {
            answer.Status = 503;
            answer.Body["status"] = "store-unreachable";
        }
    }
    answer.Body["store"] = std::move(store);
    return answer;
}

std::chrono::milliseconds HealthGrace(std::chrono::milliseconds etcdTimeout) {
    // A timeout of 1 s gives 3 s, one of 5 s gives 10 s.
    return std::max<std::chrono::milliseconds>(2 * etcdTimeout, std::chrono::seconds(3));
}

}  // namespace valskarn::server::net
