// The realtime tree when its storage refuses a write: nothing of it stays in memory, however
// the write reshaped the tree, and no observer hears of it.

#include <gtest/gtest.h>

#include <stdexcept>

#include "server/Tree.hpp"

namespace valskarn::server {
namespace {

class SwitchableStorage : public Storage {
public:
    StoredState Load() override { return {}; }
    void Apply(const StorageBatch&) override {
        if (failing) {
            throw std::runtime_error("disk full");
        }
    }
    bool failing = false;
};

Value Parse(const char* json) {
    return boost::json::parse(json);
}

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
        tree.ListenValue("", [&](const Value&) { ++heard; });
        storage.failing = true;
        EXPECT_THROW(c.write(tree), std::runtime_error) << c.what;
        EXPECT_EQ(tree.Get(""), initial) << c.what;
        EXPECT_EQ(heard, 1) << c.what << ": only the first snapshot";
        storage.failing = false;
        c.write(tree);
        EXPECT_NE(tree.Get(""), initial) << c.what;
    }
}

TEST(TreeCommitTest, ARemovalThatCannotBeRegisteredDoesNotRunAtDisconnect) {
    SwitchableStorage storage;
    RealtimeTree tree(storage, 16 << 10);
    tree.Set("here", true);
    storage.failing = true;
    EXPECT_THROW(tree.AddDisconnectRemoval(7, "here"), std::runtime_error);
    storage.failing = false;
    tree.ConnectionEnded(7);
    EXPECT_EQ(tree.Get("here"), true);
    tree.AddDisconnectRemoval(7, "here");
    tree.ConnectionEnded(7);
    EXPECT_TRUE(tree.Get("here").is_null());
}

}  // namespace
}  // namespace valskarn::server
