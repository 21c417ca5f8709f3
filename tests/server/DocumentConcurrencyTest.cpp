// The document store under concurrent commits, over a storage whose sync the test holds open:
// reads do not wait for a commit in flight, and commits of different documents do not wait for
// each other.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "GatedStorage.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Documents.hpp"

namespace valskarn::server {
namespace {

using namespace std::chrono_literals;

DocumentWrite Set(const std::string& id, int count) {
    DocumentWrite write;
    write.Collection = "room";
    write.Id = id;
    write.Data = Object{{"Count", count}};
    return write;
}

class DocumentConcurrencyTest : public ::testing::Test {
protected:
    ~DocumentConcurrencyTest() override { storage.Open(); }

    std::future<bool> CommitInBackground(std::vector<ReadPrecondition> reads, DocumentWrite write) {
        return std::async(std::launch::async, [this, reads = std::move(reads), write] {
            return documents.Commit(reads, {write});
        });
    }

    GatedStorage storage;
    DocumentTable documents{storage, 16 << 10};
};

TEST_F(DocumentConcurrencyTest, ReadsSeeTheLastDurableVersionWhileACommitWaitsForItsSync) {
    ASSERT_TRUE(documents.Commit({}, {Set("A", 1)}));
    std::vector<std::int64_t> heard;
    std::mutex heardMutex;
    const auto subscription = documents.Subscribe("room", "A", [&](const DocumentState& state) {
        std::lock_guard lock(heardMutex);
        heard.push_back(state.Version);
    });

    storage.Close();
    auto inFlight = CommitInBackground({{"room", "A", 1}}, Set("A", 2));
    ASSERT_TRUE(storage.AwaitInFlight(1));
    // Neither a read nor a query waits for the sync, and neither sees what is not yet durable.
    const auto read = documents.Get("room", "A");
    EXPECT_EQ(read.Version, 1);
    EXPECT_EQ(read.Data.at("Count"), 1);
    EXPECT_EQ(documents.Query({"room", {}, {}, {}}).at(0).Version, 1);
    // A commit on the same document waits its turn and is judged on what landed before it.
    auto stale = CommitInBackground({{"room", "A", 1}}, Set("A", 3));
    EXPECT_EQ(stale.wait_for(0s), std::future_status::timeout);

    storage.Open();
    EXPECT_TRUE(inFlight.get());
    EXPECT_FALSE(stale.get());
    EXPECT_EQ(documents.Get("room", "A").Data.at("Count"), 2);
    documents.Unsubscribe(subscription);
    EXPECT_EQ(heard, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(DocumentConcurrencyTest, CommitsOfDifferentDocumentsAreInFlightTogether) {
    storage.Close();
    auto first = CommitInBackground({}, Set("A", 1));
    auto second = CommitInBackground({}, Set("B", 1));
    // With one lock for the store, the second would wait for the first's sync.
    EXPECT_TRUE(storage.AwaitInFlight(2));
    storage.Open();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(documents.Get("room", "B").Version, 1);
}

// Clients may name any id: what never existed is not kept once nothing uses it.
TEST_F(DocumentConcurrencyTest, MadeUpIdsLeaveNothingBehind) {
    ASSERT_TRUE(documents.Commit({}, {Set("A", 1)}));
    EXPECT_FALSE(documents.Commit({{"room", "NOPE", 3}}, {Set("A", 2)}));
    EXPECT_FALSE(documents.Commit({{"room", "A", 1}, {"room", "GONE", 1}}, {Set("B", 1)}));
    DocumentWrite update;
    update.Action = DocumentWrite::Kind::Update;
    update.Collection = "room";
    update.Id = "MISSING";
    update.Fields.push_back({{"Count"}, 1});
    EXPECT_THROW(documents.Commit({}, {update}), protocol::ServiceError);
    const auto watch = documents.Subscribe("room", "WATCHED", [](const DocumentState&) {});
    EXPECT_EQ(documents.TrackedCount(), 2u);
    documents.Unsubscribe(watch);
    EXPECT_EQ(documents.TrackedCount(), 1u);
    EXPECT_EQ(documents.Get("room", "NOPE").Version, 0);
}

}  // namespace
}  // namespace valskarn::server
