/*
 * Checks that the preferences survive on disk and that a failure does not cost the player the
 * previous values. Values set on a store stay in memory until Save, which writes a temporary file
 * and then puts it in place of the real one through ReplaceFile. Most tests therefore judge a
 * store by opening a second one on the same path. Broken content, a leftover temporary and an
 * interrupted replacement each have to leave a usable store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/PrefsStore.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::app {
namespace {

namespace fs = std::filesystem;

struct PrefsStoreTest : ::testing::Test {
    valskarn::testing::ScratchDir dir{"valskarn-prefs"};
    // The inner folder is not created here, so Save has to make it.
    fs::path file = dir / "valskarn" / "preferences.json";

    std::string FileText() {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(PrefsStoreTest, MissingKeysReadAsTheirDefaults) {
    PrefsStore prefs(file);
    EXPECT_EQ(prefs.GetString(PrefKeys::SelectedLocale), "");
    EXPECT_EQ(prefs.GetString(PrefKeys::PlayerName), "");
    EXPECT_EQ(prefs.GetInt(PrefKeys::MusicOff), 0);
    EXPECT_EQ(prefs.GetInt(PrefKeys::NewUserWelcome), 0);
    EXPECT_EQ(prefs.GetInt(PrefKeys::NewUser), 0);
    EXPECT_FALSE(prefs.HasKey(PrefKeys::PlayerName));
    EXPECT_FALSE(fs::exists(file)) << "reading never writes";
}

TEST_F(PrefsStoreTest, SavedValuesComeBackInANewStoreAndUnsavedOnesDoNot) {
    {
        PrefsStore prefs(file);
        prefs.SetString(PrefKeys::PlayerName, "Sigrún");
        prefs.SetInt(PrefKeys::MusicOff, 1);
        prefs.Save();
        // The store is destroyed without another Save, so this value must be lost: the destructor
        // does not write.
        prefs.SetString(PrefKeys::SelectedLocale, "ko");  // never saved
    }
    PrefsStore again(file);
    EXPECT_EQ(again.GetString(PrefKeys::PlayerName), "Sigrún");
    EXPECT_EQ(again.GetInt(PrefKeys::MusicOff), 1);
    EXPECT_FALSE(again.HasKey(PrefKeys::SelectedLocale));
    // A key of the other type throws rather than reading as its default, so callers can tell a
    // damaged setting from a missing one.
    EXPECT_THROW(again.GetInt(PrefKeys::PlayerName), std::runtime_error);
    EXPECT_THROW(again.GetString(PrefKeys::MusicOff), std::runtime_error);
}

// Stands for a crash after the new contents were written but before they replaced the file.
class CrashingPrefs : public PrefsStore {
public:
    using PrefsStore::PrefsStore;

protected:
    // The check shows that the new contents are already on disk when the replacement starts; the
    // throw then stops Save before the real file is touched.
    void ReplaceFile(const fs::path& written, const fs::path&) override {
        ASSERT_TRUE(fs::exists(written));
        throw std::system_error(std::make_error_code(std::errc::io_error), "power lost");
    }
};

TEST_F(PrefsStoreTest, AnInterruptedSaveLeavesThePreviousFileWhole) {
    {
        PrefsStore prefs(file);
        prefs.SetString(PrefKeys::PlayerName, "Astrid");
        prefs.Save();
    }
    const std::string before = FileText();
    {
        CrashingPrefs prefs(file);
        prefs.SetString(PrefKeys::PlayerName, "Bjorn");
        EXPECT_THROW(prefs.Save(), std::system_error);
    }
    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(PrefsStore(file).GetString(PrefKeys::PlayerName), "Astrid");
    // The real file must be the only entry left, so Save has to remove its temporary even when the
    // replacement throws.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path(), file) << "left behind: " << entry.path();
    }
}

TEST_F(PrefsStoreTest, AHalfWrittenTemporaryFromACrashIsIgnored) {
    {
        PrefsStore prefs(file);
        prefs.SetInt(PrefKeys::NewUser, 1);
        prefs.Save();
    }
    // The leftover says 0 where the real file says 1, so reading it would show. The later Save
    // must also cope with a file already lying under that name.
    std::ofstream(fs::path(file) += ".saving") << R"({"newUser": 0, "playerNa)";
    PrefsStore prefs(file);
    EXPECT_EQ(prefs.GetInt(PrefKeys::NewUser), 1);
    prefs.SetInt(PrefKeys::NewUserWelcome, 1);
    prefs.Save();
    EXPECT_EQ(PrefsStore(file).GetInt(PrefKeys::NewUserWelcome), 1);
}

TEST_F(PrefsStoreTest, ABrokenFileIsMovedAsideAndReported) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{not json";
    LogManager log(std::make_shared<MemoryLogSink>());
    auto sink = std::make_shared<MemoryLogSink>();
    // The store's report is looked for in the engine log, hence a sink of its own apart from the
    // one given to the manager.
    log.SetEngineLog(sink);

    PrefsStore prefs(file, &log);
    EXPECT_EQ(prefs.GetString(PrefKeys::PlayerName), "");
    // The unreadable contents are kept under another name, so the next save does not overwrite
    // them.
    EXPECT_TRUE(fs::exists(fs::path(file) += ".broken"));
    EXPECT_TRUE(sink->Contains(LogLevel::Error, "could not be read"));
}

TEST_F(PrefsStoreTest, DefaultFileFollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(PrefsStore::DefaultFile(), "/tmp/xdg-test/valskarn/preferences.json");
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // not absolute: the standard says ignore
    EXPECT_EQ(PrefsStore::DefaultFile().filename(), "preferences.json");
    // rfind with position 0 matches only at the start, so any result but 0 means that the path
    // does not begin with the relative folder.
    EXPECT_NE(PrefsStore::DefaultFile().string().rfind("relative", 0), 0u);
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace valskarn::app
