/*
 * Exercises the element tree a scene is built from: lookup, visibility, input, cloning and
 * destruction, and then the parser that turns JSON layouts into such trees. Most tests work on one
 * small layout with a hidden row template, which they clone and click as a list screen would.
 * Structural changes show at once in lookups and child counts, whereas the memory of destroyed
 * elements is released in a separate step.
 */
#include <gtest/gtest.h>

#include "core/DeviceContext.hpp"
#include "engine/Element.hpp"
#include "engine/Layout.hpp"

namespace valskarn::engine {
namespace {

// The tests rely on details here: LoadingText is active but its parent is not, and JoinButton is
// blocked twice, by its hidden row and by its own interactable flag.
constexpr const char* TableLayout = R"({
  "root": {"name": "Canvas", "children": [
    {"name": "roomIdOnTable", "children": [
      {"name": "Text", "kind": "text", "text": "ROOM"},
      {"name": "LoaderStart", "active": false, "children": [
        {"name": "LoadingText", "kind": "text", "text": "."}]}]},
    {"name": "roomContainer", "kind": "scroll", "layout": "column", "children": [
      {"name": "sampleRoomItem", "kind": "image", "active": false, "tint": [10, 20, 30, 40],
       "flags": {"IsSlideIn": true}, "animations": {"IsSlideIn": "slideInFromRight"},
       "children": [
         {"name": "RoomId", "kind": "text"},
         {"name": "JoinButton", "kind": "button", "interactable": false}]}]}]}
})";

// GoogleTest builds a new fixture for each test, so changes one test makes to the scene do not
// reach the next.
struct SceneFixture : ::testing::Test {
    Scene scene{"GamePlay", ParseLayout(TableLayout, "test layout")};
};

TEST_F(SceneFixture, FindsByNameAndPath) {
    EXPECT_EQ(scene.Get("roomIdOnTable/LoaderStart/LoadingText").Text(), ".");
    // A bare name is found at any depth, and a path leads to the same object, not a copy.
    EXPECT_EQ(&scene.Get("LoadingText"), &scene.Get("roomIdOnTable/LoaderStart/LoadingText"));
    // Every step of a path must match; an existing last name does not make up for a wrong one in
    // the middle. Find answers null where Get throws.
    EXPECT_EQ(scene.Find("roomIdOnTable/Nope/LoadingText"), nullptr);
    EXPECT_EQ(scene.Find("Missing"), nullptr);
    EXPECT_THROW(scene.Get("roomIdOnTable/Missing"), std::out_of_range);
    // Child positions count from 0 and include inactive children.
    EXPECT_EQ(scene.Get("roomIdOnTable").Child(1).Name(), "LoaderStart");
    EXPECT_EQ(scene.Get("LoadingText").PathFromRoot(),
              "Canvas/roomIdOnTable/LoaderStart/LoadingText");
}

TEST_F(SceneFixture, ActiveInHierarchyFollowsParents) {
    Element& loading = scene.Get("LoadingText");
    EXPECT_TRUE(loading.ActiveSelf());
    EXPECT_FALSE(loading.ActiveInHierarchy());
    // Activating the parent is enough, as LoadingText's own flag was set all along.
    scene.Get("LoaderStart").SetActive(true);
    EXPECT_TRUE(loading.ActiveInHierarchy());
}

TEST_F(SceneFixture, InputReachesOnlyActiveInteractableElements) {
    int clicks = 0;
    Element& join = scene.Get("sampleRoomItem/JoinButton");
    join.AddOnClick([&] { ++clicks; });
    EXPECT_FALSE(join.Click());  // template hidden and not interactable
    // Lifts one of the two blocks; the click is still refused until the button is interactable as
    // well.
    scene.Get("sampleRoomItem").SetActive(true);
    EXPECT_FALSE(join.Click());
    join.SetInteractable(true);
    EXPECT_TRUE(join.Click());
    // The two refused clicks did not reach the handler.
    EXPECT_EQ(clicks, 1);
}

TEST_F(SceneFixture, CloneCopiesStateAndChildrenButNotHandlers) {
    Element& sample = scene.Get("sampleRoomItem");
    int templateClicks = 0;
    sample.At("JoinButton").AddOnClick([&] { ++templateClicks; });
    auto before = scene.StructureRevision();

    Element& row = sample.CloneUnder(*sample.Parent());
    row.SetActive(true);
    row.At("RoomId").SetText("ABCDEF");

    EXPECT_GT(scene.StructureRevision(), before);
    EXPECT_EQ(scene.Get("roomContainer").ChildCount(), 2u);
    // The clone goes in after the existing children, here behind the template at position 0.
    EXPECT_EQ(row.IndexInParent(), 1u);
    EXPECT_EQ(row.Tint(), (Color{10, 20, 30, 40}));
    EXPECT_TRUE(row.Flag("IsSlideIn"));
    EXPECT_EQ(row.Animations().at("IsSlideIn"), AnimationKind::SlideInFromRight);
    EXPECT_EQ(sample.At("RoomId").Text(), "");  // the template is untouched
    EXPECT_NE(row.GetId(), sample.GetId());

    // The clone copied the template's disabled state, so it must be enabled before a click can
    // show that the handler was left behind.
    row.At("JoinButton").SetInteractable(true);
    EXPECT_TRUE(row.At("JoinButton").Click());
    EXPECT_EQ(templateClicks, 0);
}

TEST_F(SceneFixture, DestroyDetachesAtOnceAndIsSafeInsideOwnHandler) {
    Element& container = scene.Get("roomContainer");
    Element& sample = scene.Get("sampleRoomItem");
    Element& row = sample.CloneUnder(container);
    row.SetActive(true);
    Element& join = row.At("JoinButton");
    join.SetInteractable(true);
    bool ran = false;
    join.AddOnClick([&] {
        // Takes the row out of the tree while a click on its own button is still running. The
        // storage has to last until the handler returns, since both the handler and Click() belong
        // to that row.
        row.Destroy();
        ran = true;  // the row's storage is still alive here
    });
    EXPECT_TRUE(join.Click());
    EXPECT_TRUE(ran);
    EXPECT_EQ(container.ChildCount(), 1u);
    // With the row detached, the template's button is the one JoinButton left to find.
    EXPECT_EQ(scene.Find("JoinButton"), &sample.At("JoinButton"));
    // Frees the row's storage, so row and join must not be used after this. It may run here
    // because no handler of theirs is active any more.
    scene.FreeDestroyed();
    EXPECT_THROW(scene.Root().Destroy(), std::logic_error);
}

TEST_F(SceneFixture, ToggleAndDropdownNotifyOnlyOnChange) {
    Element toggle("isPublicRoom", ElementKind::Toggle);
    std::vector<bool> seen;
    toggle.AddOnToggleChanged([&](bool on) { seen.push_back(on); });
    // Sets the starting state without a call, so that the next line asks for the value already
    // held.
    toggle.SetIsOnWithoutNotify(true);
    // The return value tells that the input was accepted, not that anything changed.
    EXPECT_TRUE(toggle.UserToggle(true));  // no change, no call
    EXPECT_TRUE(toggle.UserToggle(false));
    EXPECT_EQ(seen, std::vector<bool>{false});

    Element dropdown("LanguageDropdown", ElementKind::Dropdown);
    std::vector<int> chosen;
    dropdown.AddOnValueChanged([&](int index) { chosen.push_back(index); });
    dropdown.SetValueWithoutNotify(3);
    dropdown.UserChoose(3);
    // Differs from the 3 set above, so this choice alone is reported.
    dropdown.UserChoose(5);
    EXPECT_EQ(chosen, std::vector<int>{5});
}

TEST(LayoutTest, RejectsBrokenLayoutsNamingTheElement) {
    struct Case {
        const char* json;
        const char* fragment;
    };
    const Case cases[] = {
        {R"({"root": {"name": "A", "kind": "slider"}})", "element \"A\": unknown kind"},
        {R"({"root": {"name": "A", "tint": [1, 2]}})", "tint must be"},
        {R"({"root": {"name": "A", "tint": [1, 2, 3, 300]}})", "0..255"},
        {R"({"root": {"name": "A", "colour": [1, 2, 3]}})", "unknown field \"colour\""},
        {R"({"root": {"name": "A", "animations": {"IsFade": "spin"}}})", "unknown animation"},
        {R"({"root": {"kind": "panel"}})", "no name"},
        {R"({"root": )", "not valid JSON"},
    };
    for (const auto& c : cases) {
        // Catching by hand, rather than with EXPECT_THROW, lets the message be checked for the
        // part that names the problem. A layout accepted by mistake is recorded without ending the
        // loop, so the remaining cases still run.
        try {
            ParseLayout(c.json, "case.json");
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

TEST(LayoutTest, SceneNamesCannotLeaveTheScenesFolder) {
    // A parent step, a slash, an empty name and a space are all refused, so a scene name stays a
    // single file name under scenes.
    for (const char* name : {"../secrets", "a/b", "", "Game Create"}) {
        EXPECT_THROW(SceneLayoutPath("/assets", name), std::invalid_argument) << name;
    }
    EXPECT_EQ(SceneLayoutPath("/assets", "GameCreate"), "/assets/scenes/GameCreate.json");
}

}  // namespace
}  // namespace valskarn::engine
