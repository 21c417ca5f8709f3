// The realtime tree when its storage refuses a write: nothing of it stays in memory, however
// the write reshaped the tree, and no observer hears of it. While a write is being synced,
// reads and new listeners see the last acknowledged tree without waiting for the sync.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "GatedStorage.hpp"
#include "server/Tree.hpp"

namespace valskarn::server {
namespace {

// Starts empty and drops what it is given, so whatever a test reads back comes from the tree's
// memory.
class SwitchableStorage : public Storage {
public:
    StoredState Load() override { return {}; }
    void Apply(const StorageBatch&) override {
        if (failing) {
            throw std::runtime_error("disk full");
        }
    }
    // Flipped by the tests between writes, which lets one tree meet a refusal and then a success.
    bool failing = false;
};

Value Parse(const char* json) {
    return boost::json::parse(json);
}

// Each case runs the same write twice on one tree: refused first, when contents and listener must
// be untouched, then accepted.
TEST(TreeCommitTest, AWriteThatCannotBeMadeDurableLeavesTheTreeAsItWas) {
    struct Case {
        const char* what;
        std::function<void(RealtimeTree&)> write;
    };
    const Case cases[] = {
        {"a leaf replaced by maps", [](auto& tree) { tree.Set("a/x/y", 1); }},
        {"a new branch", [](auto& tree) { tree.Set("b/new/deep", 1); }},
        {"a subtree removed, its map pruned", [](auto& tree) { tree.Remove("b/d/e"); }},
        {"a map overwritten", [](auto& tree) { tree.Set("b", Parse(R"({"z":true})")); }},
        {"several children",
         [](auto& tree) { tree.Update("b", Parse(R"({"c":null,"d/e":3,"f":[1]})").as_object()); }},
        {"the root", [](auto& tree) { tree.Set("", Parse(R"({"only":1})")); }},
    };
    const auto initial = Parse(R"({"a":5,"b":{"c":1,"d":{"e":2}}})");
    for (const auto& c : cases) {
        SwitchableStorage storage;
        RealtimeTree tree(storage, 16 << 10);
        tree.Load(initial, {});
        int heard = 0;
        // Starting to listen delivers the current value at once, so the count is already 1 before
        // the storage begins to fail. A refused write that still notified would make it 2.
        tree.ListenValue("", [&](const Value&) { ++heard; });
        storage.failing = true;
        EXPECT_THROW(c.write(tree), std::runtime_error) << c.what;
        EXPECT_EQ(tree.Get(""), initial) << c.what;
        EXPECT_EQ(heard, 1) << c.what << ": only the first snapshot";
        storage.failing = false;
        // The write must succeed now and change something. Otherwise a write with no effect would
        // have passed the checks above.
        c.write(tree);
        EXPECT_NE(tree.Get(""), initial) << c.what;
    }
}

// Connection 7 ends twice. The first time its removal had been refused, so the value stays; the
// second time it had been registered, so the value goes.
TEST(TreeCommitTest, ARemovalThatCannotBeRegisteredDoesNotRunAtDisconnect) {
    SwitchableStorage storage;
    RealtimeTree tree(storage, 16 << 10);
    tree.Set("here", true);
    storage.failing = true;
    EXPECT_THROW(tree.AddDisconnectRemoval(7, "here"), std::runtime_error);
    // Storage works again before the connection ends, so a removal wrongly kept in memory would go
    // through and be noticed.
    storage.failing = false;
    tree.ConnectionEnded(7);
    EXPECT_EQ(tree.Get("here"), true);
    tree.AddDisconnectRemoval(7, "here");
    tree.ConnectionEnded(7);
    EXPECT_TRUE(tree.Get("here").is_null());
}

using namespace std::chrono_literals;

const char* const kInitial = R"({"a":5,"b":{"c":1,"d":{"e":2}},"room":{"x":{"m1":"hi"}}})";

// Every path a read may name around the writes below: above, at and under them.
const std::vector<std::string> kProbes = {"",    "a",     "a/x",  "a/x/y",  "b",        "b/c",
                                          "b/d", "b/d/e", "room", "room/x", "room/x/m1"};

struct InFlightCase {
    const char* what;
    std::function<void(RealtimeTree&)> write;
};

// "room/x/m2" is not among the probes itself; its arrival shows in the values of "room/x", "room"
// and the root.
const InFlightCase kInFlightCases[] = {
    {"a leaf replaced by maps", [](auto& tree) { tree.Set("a/x/y", 1); }},
    {"a subtree removed, its map pruned", [](auto& tree) { tree.Remove("b/d/e"); }},
    {"a map overwritten", [](auto& tree) { tree.Set("b", Parse(R"({"z":true})")); }},
    {"several children",
     [](auto& tree) { tree.Update("b", Parse(R"({"c":null,"d/e":3,"f":[1]})").as_object()); }},
    {"the root", [](auto& tree) { tree.Set("", Parse(R"({"only":1})")); }},
    {"a child added", [](auto& tree) { tree.Set("room/x/m2", "there"); }},
};

// Values come back in probe order, so two results can be compared position by position.
std::vector<Value> ReadAll(const RealtimeTree& tree) {
    std::vector<Value> values;
    for (const auto& path : kProbes) {
        values.push_back(tree.Get(path));
    }
    return values;
}

TEST(TreeCommitTest, ReadsDuringASyncSeeTheLastAcknowledgedTreeThenTheNewOne) {
    for (const auto& c : kInFlightCases) {
        // What the write leaves, made on a tree whose storage never waits.
        SwitchableStorage plain;
        RealtimeTree expected(plain, 16 << 10);
        expected.Load(Parse(kInitial), {});
        c.write(expected);

        GatedStorage storage;
        RealtimeTree tree(storage, 16 << 10);
        tree.Load(Parse(kInitial), {});
        const auto before = ReadAll(tree);
        // Closed after the load, so the write under test is the one held at the gate.
        storage.Close();
        auto inFlight = std::async(std::launch::async, [&] { c.write(tree); });
        // Waits until the write has reached the storage. Without this the reads might run before
        // the write began and prove nothing about overlap.
        ASSERT_TRUE(storage.AwaitInFlight(1)) << c.what;
        // On this thread while the sync is held: a read that waited for it would never return.
        EXPECT_EQ(ReadAll(tree), before) << c.what;
        storage.Open();
        // Waits for the writer and rethrows what it threw, so the reads below come after the write
        // has returned.
        inFlight.get();
        EXPECT_EQ(ReadAll(tree), ReadAll(expected)) << c.what;
    }
}

// Both listeners start while a write is held, and the write is then either refused or
// acknowledged.
TEST(TreeCommitTest, AListenerThatStartsDuringASyncHearsTheAcknowledgedValueThenTheOutcome) {
    for (const bool fails : {false, true}) {
        GatedStorage storage;
        RealtimeTree tree(storage, 16 << 10);
        tree.Load(Parse(kInitial), {});
        storage.Close();
        auto inFlight = std::async(std::launch::async, [&] {
            tree.Update("room/x", Parse(R"({"m0":"early","m2":"late"})").as_object());
        });
        ASSERT_TRUE(storage.AwaitInFlight(1));
        std::vector<Value> values;
        std::vector<std::string> children;
        const auto valueWatch =
            tree.ListenValue("room/x/m2", [&](const Value& value) { values.push_back(value); });
        // The window is the last two children. At first it holds just "m1"; after the write the
        // children are m0, m1 and m2, the window is m1 and m2, and "m2" is the one newly heard.
        const auto childWatch = tree.ListenChildAdded(
            "room/x", 2, [&](const std::string& key, const Value&) { children.push_back(key); });
        // "m2" does not exist in the acknowledged tree yet, so its listener starts with null, not
        // with the value in flight.
        EXPECT_EQ(values, std::vector<Value>{nullptr}) << fails;
        EXPECT_EQ(children, std::vector<std::string>{"m1"}) << fails;
        storage.Open(fails);
        if (fails) {
            EXPECT_THROW(inFlight.get(), std::runtime_error);
            EXPECT_EQ(values, std::vector<Value>{nullptr}) << "nothing was acknowledged";
            EXPECT_EQ(children, std::vector<std::string>{"m1"});
        } else {
            // The outcome may be delivered on the writing thread, so that thread is waited for
            // before the vectors are read again.
            inFlight.get();
            EXPECT_EQ(values, (std::vector<Value>{nullptr, "late"}));
            // "m0" sorts before the window of the last two.
            EXPECT_EQ(children, (std::vector<std::string>{"m1", "m2"}));
        }
        tree.Unsubscribe(valueWatch);
        tree.Unsubscribe(childWatch);
    }
}

}  // namespace
}  // namespace valskarn::server
