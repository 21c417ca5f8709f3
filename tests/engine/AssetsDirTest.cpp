// Where a program finds its assets: installed under a prefix, reached through a link, pointed
// elsewhere by VALSKARN_ASSETS, or run from the build tree.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/ScratchDir.hpp"

namespace {

namespace fs = std::filesystem;

// Single quotes keep a path with spaces as one word for the shell that popen starts; the path
// itself must hold no single quote.
std::string Quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// What the program prints, without its newline.
std::string AssetsDirOf(const fs::path& program, const std::string& assetsVariable) {
    // An empty variable means unset: env -u drops a value inherited from the shell that runs the
    // tests, which would otherwise decide every case.
    const std::string environment = assetsVariable.empty()
                                        ? "env -u VALSKARN_ASSETS "
                                        : "env VALSKARN_ASSETS=" + Quoted(assetsVariable) + " ";
    std::FILE* pipe = ::popen((environment + Quoted(program)).c_str(), "r");
    if (pipe == nullptr) {
        return "(could not run " + program.string() + ")";
    }
    std::string out;
    char buffer[512];
    // fgets takes at most 511 characters at a time, so a longer path arrives in pieces and is
    // joined here.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    // This is the wait status, not the bare exit code. A failure comes back as text, so the
    // caller's comparison fails and shows the reason.
    const int status = ::pclose(pipe);
    if (status != 0) {
        return "(" + program.string() + " failed: " + std::to_string(status) + ")";
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST(AssetsDirTest, AnInstalledProgramReadsTheAssetsInstalledWithIt) {
    valskarn::testing::ScratchDir scratch("valskarn-assets-dir");
    const fs::path prefix = scratch / "usr";
    const fs::path installed = prefix / "share" / "valskarn" / "assets";
    fs::create_directories(prefix / "bin");
    fs::create_directories(installed);
    const fs::path program = prefix / "bin" / "valskarn";
    fs::copy_file(VALSKARN_ASSETS_PROBE, program);
    fs::create_directories(scratch / "elsewhere" / "bin");
    const fs::path link = scratch / "elsewhere" / "bin" / "valskarn";
    // No share folder lies beside this link, so its case passes only if the program looks from the
    // link's target.
    fs::create_symlink(program, link);

    struct Case {
        const char* what;
        fs::path program;
        std::string assetsVariable;
        fs::path expected;
    };
    // The folder "mine" is not created: the variable's path must come back although nothing is
    // there.
    const Case cases[] = {
        {"installed", program, "", installed},
        {"through a link on another PATH folder", link, "", installed},
        {"VALSKARN_ASSETS wins", program, (scratch / "mine").string(), scratch / "mine"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AssetsDirOf(c.program, c.assetsVariable), c.expected.string()) << c.what;
    }
}

TEST(AssetsDirTest, ABuildTreeProgramReadsTheSourcesAssets) {
    const fs::path found = AssetsDirOf(VALSKARN_ASSETS_PROBE, "");
    // A failure text from AssetsDirOf is no existing path and stops here, before equivalent, which
    // throws on missing paths.
    ASSERT_TRUE(fs::exists(found)) << found;
    EXPECT_TRUE(fs::equivalent(found, VALSKARN_SOURCE_ASSETS)) << found;
}

}  // namespace
