/*
 * Storage that keeps nothing: loading gives an empty state and batches are dropped, so documents
 * end with the process.
 */
#include "server/Storage.hpp"

namespace valskarn::server {

namespace {

class MemoryStorage : public Storage {
public:
    StoredState Load() override { return {}; }
    void Apply(const StorageBatch&) override {}
};

}  // namespace

std::unique_ptr<Storage> MakeMemoryStorage() {
    return std::make_unique<MemoryStorage>();
}

}  // namespace valskarn::server
