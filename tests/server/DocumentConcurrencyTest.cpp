// The document store under concurrent commits, over a storage whose sync the test holds open:
// reads do not wait for a commit in flight, commits of different documents do not wait for
// each other, and a commit answered through a completion holds no thread through its sync.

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

struct Outcome {
    bool Answered = false;
    bool Committed = false;
    std::string Error;
};

TEST_F(DocumentConcurrencyTest, ACommitThatDoesNotWaitIsAnsweredOnceSyncedAndTheQueueSharesASync) {
    std::vector<std::int64_t> heard;
    const auto subscription = documents.Subscribe(
        "room", "A", [&](const DocumentState& state) { heard.push_back(state.Version); });
    Outcome outcomes[3];
    const auto commit = [&](int count, std::int64_t readVersion, Outcome& outcome) {
        // On this thread, the sync held: a commit that waited for it would never return.
        documents.CommitAsync({{"room", "A", readVersion}}, {Set("A", count)}, std::nullopt,
                              [&outcome](std::exception_ptr error, bool committed) {
                                  outcome.Answered = true;
                                  outcome.Committed = committed;
                                  if (error) {
                                      try {
                                          std::rethrow_exception(error);
                                      } catch (const std::exception& e) {
                                          outcome.Error = e.what();
                                      }
                                  }
                              });
    };

    storage.Close();
    commit(1, 0, outcomes[0]);
    ASSERT_TRUE(storage.AwaitInFlight(1));
    EXPECT_FALSE(outcomes[0].Answered);
    EXPECT_EQ(documents.Get("room", "A").Version, 0) << "nothing unacknowledged is visible";
    // Queued behind the sync in flight, decided in order once it is done.
    commit(2, 0, outcomes[1]);
    commit(3, 0, outcomes[2]);
    EXPECT_EQ(storage.AsyncApplies(), 1);
    storage.Open();
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.Answered);
        EXPECT_EQ(outcome.Error, "");
    }
    EXPECT_TRUE(outcomes[0].Committed);
    EXPECT_FALSE(outcomes[1].Committed) << "it read a version the first moved on";
    EXPECT_FALSE(outcomes[2].Committed);
    EXPECT_EQ(storage.AsyncApplies(), 1) << "the lost ones need no sync";

    // A failed sync fails every commit of its group and leaves the document as it was.
    storage.Close();
    commit(4, 1, outcomes[0]);
    ASSERT_TRUE(storage.AwaitInFlight(1));
    Outcome second, third;
    documents.CommitAsync({}, {Set("A", 5)}, std::nullopt, [&](std::exception_ptr e, bool) {
        second.Answered = true;
        second.Error = e ? "failed" : "";
    });
    documents.CommitAsync({}, {Set("A", 6)}, std::nullopt, [&](std::exception_ptr e, bool) {
        third.Answered = true;
        third.Error = e ? "failed" : "";
    });
    storage.Open(/*fail=*/true);
    EXPECT_EQ(outcomes[0].Error, "disk full");
    EXPECT_EQ(second.Error, "failed");
    EXPECT_EQ(third.Error, "failed");
    EXPECT_EQ(storage.AsyncApplies(), 3) << "the two queued shared one sync";
    const auto after = documents.Get("room", "A");
    EXPECT_EQ(after.Version, 1);
    EXPECT_EQ(after.Data.at("Count"), 1);
    documents.Unsubscribe(subscription);
    EXPECT_EQ(heard, (std::vector<std::int64_t>{0, 1}));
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
