#pragma once
// Messages that the game's code sets come as a table of eight texts, one per language code;
// the current code picks one, and any code outside the table picks the English text.

#include <array>
#include <string>
#include <string_view>

namespace valskarn::app {

// The language codes, in the order every table of texts is written.
inline constexpr std::array<std::string_view, 8> LanguageCodes = {"en", "fr", "it", "es",
                                                                  "de", "ko", "ru", "ar"};

// Texts in the order of LanguageCodes: en, fr, it, es, de, ko, ru, ar.
using LocalisedTexts = std::array<std::string_view, 8>;

std::string Localised(std::string_view code, const LocalisedTexts& texts);

// True for the eight codes above.
bool IsLanguageCode(std::string_view code);

}  // namespace valskarn::app
