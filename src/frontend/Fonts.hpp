#pragma once
// The Noto fonts that shape every language of the app (Latin, Cyrillic, Arabic, Hangul).

#include <filesystem>

namespace valskarn::frontend {

// Loads the fonts from `fontsDir` and makes them the application's default families, in
// fallback order. Returns how many font files were loaded.
int LoadNotoFonts(const std::filesystem::path& fontsDir = "/usr/share/fonts");

}  // namespace valskarn::frontend
