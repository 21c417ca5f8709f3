#pragma once
// A backend whose store judges and meters no write, judges no read and sends every document
// whole: for tests of the bare store semantics and storage, which write and read documents and
// tree values that the game's rules would refuse. The product
// has no such switch; this clears the installed checks from test code only.

#include <memory>

#include "server/Backend.hpp"

namespace valskarn::testing {

inline std::shared_ptr<server::Backend> MakeBareBackend(server::BackendOptions options = {}) {
    options.PeerBudgets = server::rules::PeerBudgetLimits::Unlimited();
    options.MaxOpenPublicRooms = 1 << 30;
    auto backend = std::make_shared<server::Backend>(std::move(options));
    backend->Documents().SetWriteCheck({});
    backend->Tree().SetWriteChecks({}, {});
    // Nor meters writes: these tests and benchmarks write far faster than any player.
    backend->Documents().SetWriteAdmission({});
    backend->Tree().SetWriteAdmission({});
    backend->Functions().SetCallAdmission({});
    backend->SetRequestCheck({});
    backend->SetDocumentView(nullptr);
    return backend;
}

}  // namespace valskarn::testing
