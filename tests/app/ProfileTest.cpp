// Profiles: separate folders per name, the standard profile in the old places, one process at a
// time per profile.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/Profile.hpp"
#include "support/ScratchDir.hpp"

namespace valskarn::app {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds the fixture anew for each test, so each one starts with its own ScratchDir and
// no profile left by another.
struct ProfileTest : ::testing::Test {
    valskarn::testing::ScratchDir dir{"valskarn-profile"};
};

TEST_F(ProfileTest, EachProfileHasItsOwnCredentialPreferencesAndDatabase) {
    Profile standard = Profile::Open("default", dir / "data", dir / "config");
    Profile second = Profile::Open("second", dir / "data", dir / "config");
    EXPECT_EQ(standard.CredentialFile(), dir / "data" / "installation.credential");
    EXPECT_EQ(standard.PreferencesFile(), dir / "config" / "preferences.json");
    EXPECT_EQ(second.DatabaseFile(), dir / "data" / "profiles" / "second" / "embedded.db");
    EXPECT_EQ(second.PreferencesFile(),
              dir / "config" / "profiles" / "second" / "preferences.json");
    EXPECT_NE(standard.CredentialFile(), second.CredentialFile());
    // Nothing in the test creates this folder, so opening the profile has to have made it.
    EXPECT_TRUE(fs::is_directory(second.DataDir()));
}

TEST_F(ProfileTest, NamesCannotReachOutsideTheProfilesFolder) {
    // The cases cover an empty name, a parent folder, separators, a space, a control character and
    // length: the last name has 26 letters and 7 digits, 33 characters.
    for (const char* bad :
         {"", "..", "../x", "a/b", "a b", "x\n", "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_THROW(Profile::Open(bad, dir / "data", dir / "config"), std::invalid_argument)
            << bad;
    }
    // A refused name must be turned down before a folder is made, so not even the parent folder
    // may exist.
    EXPECT_FALSE(fs::exists(dir / "data" / "profiles"));
}

TEST_F(ProfileTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    {
        Profile held = Profile::Open("table", dir / "data", dir / "config");
        // The refusal must hold inside one process too, where a lock counted per process would let
        // the second call through.
        EXPECT_THROW(Profile::Open("table", dir / "data", dir / "config"), ProfileInUseError);
        // Another process is refused too.
        pid_t child = fork();
        // The child leaves through _exit, so it neither destroys its copy of held nor goes on
        // running the parent's tests. Its exit code carries the outcome: 0 for opened, 3 for in
        // use, 4 for another exception.
        if (child == 0) {
            try {
                Profile::Open("table", dir / "data", dir / "config");
                _exit(0);
            } catch (const ProfileInUseError&) {
                _exit(3);
            } catch (...) {
                _exit(4);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 3);
        EXPECT_NO_THROW(Profile::Open("other", dir / "data", dir / "config"));
    }
    // held was destroyed at the end of the block, and that alone must free the name.
    EXPECT_NO_THROW(Profile::Open("table", dir / "data", dir / "config"));
}

}  // namespace
}  // namespace valskarn::app
