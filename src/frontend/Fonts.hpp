#pragma once
// The Noto fonts that shape every language of the app (Latin, Cyrillic, Arabic, Hangul),
// and the display face of the title and the result banners.

#include <filesystem>
#include <string>

namespace valskarn::frontend {

// Loads the fonts from `fontsDir` and makes them the application's default families, in
// fallback order. Returns how many font files were loaded.
int LoadNotoFonts(const std::filesystem::path& fontsDir = "/usr/share/fonts");

// The width one line of `text` (UTF-8) takes in the application's font at `pixelSize`, in
// layout units: what a text element must be given so that the line is neither shrunk nor cut.
double MeasureTextWidth(const std::string& text, double pixelSize);

}  // namespace valskarn::frontend
