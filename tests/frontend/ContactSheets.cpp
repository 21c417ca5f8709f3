// Gathers the screenshots the other screenshot tests wrote into one contact sheet per language
// and window size (valskarn-contact-<language>-<size>.png), so that a reviewer sees every screen
// and popup of a language at once.

#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ScreenshotKit.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;

// A screenshot before its picture is read: only the path is kept here, and Compose loads the image
// when it draws the cell. The caption serves twice, as the sort key within a sheet and as the text
// under the thumbnail.
struct Shot {
    fs::path file;
    std::string caption;  // the name without its language and size
};
// Groups the screenshots in the map. The defaulted comparison goes by language, then by size as
// text, so "1280x720" comes before "844x390".
struct SheetKey {
    std::string language;
    std::string size;
    auto operator<=>(const SheetKey&) const = default;
};

// The language and size a screenshot's name carries; the tests that draw only the large window
// leave the size out. None for a file that is no screenshot of ours (a sheet, a scratch file).
std::optional<std::pair<SheetKey, std::string>> Classify(const std::string& stem) {
    static const std::string prefix = "valskarn-";
    // With position 0, rfind can match only at the start, so these are prefix tests. The second
    // one keeps out sheets saved in the same folder by an earlier run, which would otherwise
    // become thumbnails themselves.
    if (stem.rfind(prefix, 0) != 0 || stem.rfind("valskarn-contact-", 0) == 0) {
        return std::nullopt;
    }
    // The lookahead wants a hyphen, a digit or the end after the code but does not consume it. So
    // "-ko1280x720" gives "ko" and leaves the size whole, while "-de" inside a word such as
    // "-device" does not count.
    static const std::regex language(R"(-(en|ar|ko|de|ru|fr|it|es)(?=-|\d|$))");
    static const std::regex size(R"(-?(\d{3,4}x\d{3,4}))");
    std::smatch found;
    if (!std::regex_search(stem, found, language)) {
        return std::nullopt;
    }
    SheetKey key{found[1], "1280x720"};
    std::string caption = stem.substr(prefix.size());
    // The match position counts from the start of the stem, the caption starts after the prefix.
    // For "valskarn-home-help1-ar-844x390" the match is at 19 and the prefix is 9 long, so three
    // characters go at 10, leaving "home-help1-844x390".
    caption.erase(found.position(0) - prefix.size(), found.length(0));
    std::smatch sized;
    if (std::regex_search(caption, sized, size)) {
        // Copied before the erase, because the match refers to characters inside the caption that
        // the erase changes.
        key.size = sized[1];
        caption.erase(sized.position(0), sized.length(0));
    }
    return std::pair{key, caption};
}

// Looks at the folder itself, not at its subfolders. A key enters the map only together with its
// first screenshot, so no list in the result is empty.
std::map<SheetKey, std::vector<Shot>> Gather(const fs::path& dir) {
    std::map<SheetKey, std::vector<Shot>> sheets;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".png") {
            continue;
        }
        if (auto classified = Classify(entry.path().stem().string())) {
            sheets[classified->first].push_back({entry.path(), classified->second});
        }
    }
    // A directory is listed in no particular order; sorting by caption puts the same screens in
    // the same order on each language's sheet.
    for (auto& [key, shots] : sheets) {
        std::sort(shots.begin(), shots.end(),
                  [](const Shot& a, const Shot& b) { return a.caption < b.caption; });
    }
    return sheets;
}

// A grid of thumbnails, each a third of its screen, its name under it.
QImage Compose(const SheetKey& key, const std::vector<Shot>& shots) {
    constexpr int Columns = 6;
    constexpr int Caption = 26;
    constexpr int Gap = 12;
    constexpr int Heading = 56;
    // The size is either Classify's default or text its pattern matched, so the "x" and the digits
    // on both sides are there for stoi. Whole division gives 426 x 240 for 1280x720 and 281 x 130
    // for 844x390.
    const auto x = key.size.find('x');
    const int width = std::stoi(key.size.substr(0, x)) / 3;
    const int height = std::stoi(key.size.substr(x + 1)) / 3;
    // Rounds up: 6 shots make (6 + 5) / 6 = 1 row, 7 make 2.
    const int rows = (static_cast<int>(shots.size()) + Columns - 1) / Columns;
    QImage sheet(Gap + Columns * (width + Gap), Heading + rows * (height + Caption + Gap),
                 QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the gaps and any unfilled cells of the last row need
    // this.
    sheet.fill(QColor(17, 21, 30));
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QFont font = painter.font();
    font.setPixelSize(28);
    painter.setFont(font);
    painter.setPen(QColor(236, 220, 180));
    painter.drawText(QRect(Gap, 0, sheet.width(), Heading), Qt::AlignVCenter,
                     QString::fromStdString(key.language + "  " + key.size + "  (" +
                                            std::to_string(shots.size()) + " screens)"));
    font.setPixelSize(16);
    painter.setFont(font);
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const int column = static_cast<int>(i) % Columns;
        const int row = static_cast<int>(i) / Columns;
        const QRect place(Gap + column * (width + Gap), Heading + row * (height + Caption + Gap),
                          width, height);
        // Loaded one at a time, so a sheet of many screens does not hold them all in memory at
        // full size.
        const QImage shot(QString::fromStdString(shots[i].file.string()));
        painter.drawImage(place,
                          shot.scaled(place.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        painter.setPen(QColor(196, 201, 214));
        painter.drawText(QRect(place.left(), place.bottom() + 2, width, Caption - 2),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(shots[i].caption));
    }
    return sheet;
}

TEST(ContactSheetTest, ScreenshotNamesGiveTheirLanguageAndSize) {
    struct Case {
        std::string stem;
        std::string language, size, caption;
    };
    // The cases cover the size after the language, joined to it without a hyphen, before it, and
    // absent. "table-lobby5" shows that a digit belonging to the caption stays.
    for (const auto& c : std::vector<Case>{
             {"valskarn-home-help1-ar-844x390", "ar", "844x390", "home-help1"},
             {"valskarn-table-phase-pick-ko1280x720", "ko", "1280x720", "table-phase-pick"},
             {"valskarn-voice-speaking-844x390-en", "en", "844x390", "voice-speaking"},
             {"valskarn-voice-connected-ru", "ru", "1280x720", "voice-connected"},
             {"valskarn-table-lobby5-en-1280x720", "en", "1280x720", "table-lobby5"}}) {
        SCOPED_TRACE(c.stem);
        auto classified = Classify(c.stem);
        // Fatal, since the lines below dereference the optional.
        ASSERT_TRUE(classified);
        EXPECT_EQ(classified->first.language, c.language);
        EXPECT_EQ(classified->first.size, c.size);
        EXPECT_EQ(classified->second, c.caption);
    }
    EXPECT_FALSE(Classify("valskarn-contact-en-1280x720")) << "a sheet is not a screen";
    EXPECT_FALSE(Classify("valskarn-chat-table-marker")) << "no language: on no sheet";
    EXPECT_FALSE(Classify("screenshot-en-1280x720"));
}

TEST(ContactSheetTest, EachLanguageAndSizeGetsOneSheetOfAllItsScreens) {
    const fs::path dir = ScreenshotDir();
    const auto sheets = Gather(dir);
    // Only a folder with no usable screenshot at all skips the test. Once there is one, the six
    // sheets checked at the end are all required.
    if (sheets.empty()) {
        GTEST_SKIP() << "no screenshots in " << dir << ": the screenshot tests run first";
    }
    for (const auto& [key, shots] : sheets) {
        const QImage sheet = Compose(key, shots);
        // The name has to start with the prefix that Classify turns away, or the next run would
        // gather the sheet as a screen.
        const fs::path file = dir / ("valskarn-contact-" + key.language + "-" + key.size + ".png");
        ASSERT_TRUE(sheet.save(QString::fromStdString(file.string()))) << file;
        std::cout << "contact sheet: " << file.string() << " (" << shots.size() << " screens)\n";
    }
    // Other languages, such as German and Russian, get a sheet when they have screenshots but are
    // not demanded here.
    for (const char* language : {"en", "ar", "ko"}) {
        for (const char* size : {"1280x720", "844x390"}) {
            EXPECT_TRUE(sheets.contains({language, size})) << language << " " << size;
        }
    }
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
