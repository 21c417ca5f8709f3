// Scene files that place shared fragments, and labels taken from a named block.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/Headless.hpp"
#include "engine/Layout.hpp"

namespace valskarn::engine {
namespace {

namespace fs = std::filesystem;

// Gives each test an assets folder of its own, with a random number in its name so that test
// processes running side by side do not share files.
class FragmentTest : public ::testing::Test {
protected:
    // The path below is set before this body runs, and create_directories makes the parent folders
    // as well.
    FragmentTest() { fs::create_directories(assets / "scenes" / "fragments"); }
    ~FragmentTest() override { fs::remove_all(assets); }

    // The root goes in as raw text, so a test can write a broken one. The stream is a temporary
    // that closes at the end of the statement, so the file is complete before a scene is loaded; a
    // second call for the same name replaces the file.
    void Write(const fs::path& file, const std::string& rootJson) {
        std::ofstream(assets / "scenes" / file) << R"({"name": "x", "root": )" << rootJson << "}";
    }

    fs::path assets = fs::temp_directory_path() /
                      ("valskarn-fragments-" + std::to_string(std::random_device{}()));
};

TEST_F(FragmentTest, AnIncludeTakesTheFragmentsRootWithTheGivenFieldsLaidOver) {
    Write("fragments/Badge.json", R"({"name": "badge", "kind": "image", "rect": [0, 0, 10, 10],
                                      "picture": "dot", "active": false})");
    // Panel includes Badge in turn, so the test also covers a fragment inside a fragment.
    Write("fragments/Panel.json", R"({"name": "panel", "rect": [1, 2, 3, 4], "children": [
                                      {"name": "title", "kind": "text", "label": "Chat/Title"},
                                      {"include": "Badge", "rect": [5, 5, 20, 20]}]})");
    Write("Screen.json", R"({"name": "Canvas", "children": [
                                {"name": "before"},
                                {"include": "Panel", "rect": [100, 0, 400, 720]}]})");

    const auto root = LoadSceneLayout(assets, "Screen");
    const Element& panel = root->At("panel");
    // The include gives no name, so the element keeps the fragment's own, in the place of the
    // include: index 1, after "before".
    EXPECT_EQ(root->Child(1).Name(), "panel");
    EXPECT_EQ(panel.Frame(), (Rect{100, 0, 400, 720}));
    EXPECT_EQ(panel.At("title").LabelKey(), "Chat/Title");
    const Element& badge = panel.At("badge");
    // Only the rect was given at the include and replaces [0, 0, 10, 10]; the picture and the
    // inactive state still come from Badge.
    EXPECT_EQ(badge.Frame(), (Rect{5, 5, 20, 20}));
    EXPECT_EQ(badge.Picture(), "dot");
    EXPECT_FALSE(badge.ActiveSelf());
}

TEST_F(FragmentTest, BrokenIncludesAreRefusedNamingTheFile) {
    Write("fragments/Loop.json", R"({"include": "Loop"})");
    Write("fragments/Bad.json", R"({"name": "bad", "rect": "wide"})");
    struct Case {
        const char* include;
        const char* says;
    };
    // Each include is JSON text with its own quotes, which lets the third case pass a bare number.
    // The last case expects the fragment's file in the message, not Screen.json, which placed it.
    for (const auto& c :
         {Case{R"("Missing")", "No fragment \"Missing\""},
          Case{R"("../GameCreate")", "Not a fragment name"},
          Case{R"(7)", "include must be a string"}, Case{R"("Loop")", "an include cycle"},
          Case{R"("Bad")", "fragments/Bad.json element \"bad\": rect"}}) {
        Write("Screen.json",
              std::string(R"({"name": "Canvas", "children": [{"include": )") + c.include + "}]}");
        try {
            LoadSceneLayout(assets, "Screen");
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.include << " was accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// The part before the slash names the block and the rest is the key; without a slash the block is
// the scene's own name.
TEST_F(FragmentTest, ALabelKeyWithABlockNameReadsThatBlock) {
    Write("Screen.json", R"({"name": "Canvas", "children": [
                                {"name": "own", "kind": "text", "label": "Title"},
                                {"name": "shared", "kind": "text", "label": "Chat/Title"}]})");
    DeviceContext device("labels");
    HeadlessApp app(device, assets);
    Engine& engine = app.GetEngine();
    // The source echoes what it is asked, so the texts below show how each label was split:
    // "Chat/Title" becomes "Chat:Title" and "Title" becomes "Screen:Title".
    engine.SetLabelSource([](const std::string& scene, const std::string& key) {
        return std::optional<std::string>(scene + ":" + key);
    });
    app.Open("Screen");
    EXPECT_EQ(engine.CurrentScene()->Get("own").Text(), "Screen:Title");
    EXPECT_EQ(engine.CurrentScene()->Get("shared").Text(), "Chat:Title");
}

}  // namespace
}  // namespace valskarn::engine
