#include "frontend/Fonts.hpp"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QStringList>
#include <algorithm>
#include <set>
#include <string>

namespace valskarn::frontend {

int LoadNotoFonts(const std::filesystem::path& fontsDir) {
    const std::set<std::string> wanted = {
        "NotoSans-Regular.ttf", "NotoSans-Bold.ttf", "NotoSansArabic-Regular.ttf",
        "NotoSansArabic-Bold.ttf", "NotoSansCJK-Regular.ttc", "NotoSansCJK-Bold.ttc",
        // The title and the result banners.
        "NotoSerifDisplay-Regular.ttf", "NotoSerifDisplay-Bold.ttf"};
    int loaded = 0;
    std::error_code error;
    if (!std::filesystem::is_directory(fontsDir, error)) {
        return 0;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(fontsDir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (wanted.count(it->path().filename().string()) != 0 &&
            QFontDatabase::addApplicationFont(QString::fromStdString(it->path().string())) >= 0) {
            ++loaded;
        }
    }
    QFont font("Noto Sans");
    // Arabic and Hangul come from their own families when the first has no glyph for them.
    font.setFamilies({"Noto Sans", "Noto Sans Arabic", "Noto Sans CJK KR"});
    QGuiApplication::setFont(font);
    return loaded;
}

double MeasureTextWidth(const std::string& text, double pixelSize) {
    if (text.empty()) {
        return 0;
    }
    QFont font = QGuiApplication::font();
    font.setPixelSize(std::max(1, static_cast<int>(pixelSize + 0.5)));
    // A pixel to spare: the text element rounds its size, and a line a hair too wide shrinks.
    return QFontMetricsF(font).horizontalAdvance(QString::fromStdString(text)) + 2;
}

}  // namespace valskarn::frontend
