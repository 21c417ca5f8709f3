/*
 * Treats a code's place in LanguageCodes as the index of its text, by exact match: "fr" gives
 * texts[1], while "FR" or an empty code gives texts[0].
 */
#include "app/Localised.hpp"

namespace valskarn::app {

std::string Localised(std::string_view code, const LocalisedTexts& texts) {
    for (std::size_t i = 0; i < LanguageCodes.size(); ++i) {
        if (LanguageCodes[i] == code) {
            return std::string(texts[i]);
        }
    }
    return std::string(texts[0]);
}

bool IsLanguageCode(std::string_view code) {
    for (auto known : LanguageCodes) {
        if (known == code) {
            return true;
        }
    }
    return false;
}

}  // namespace valskarn::app
