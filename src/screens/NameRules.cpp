/*
 * Checks typed names and room ids and upper-cases text, working directly on UTF-8 bytes without a
 * locale. Utf16Length and ToUpperText both walk the text through DecodeAt, moving on by the byte
 * count it returns, which is at least one, so bad input cannot stall them. CheckDisplayName turns
 * the length into a problem and NameMessage turns the problem into words, which keeps the rule
 * apart from the language.
 */
#include "screens/NameRules.hpp"

#include <cstdint>

namespace valskarn::screens {

namespace {

constexpr app::LocalisedTexts EmptyName = {
    "Please enter your name",           "S'il vous plaît entrez votre nom",
    "per favore inserisci il tuo nome", "por favor, escriba su nombre",
    "Bitte geben Sie Ihren Namen ein",  "당신의 이름을 입력 해주세요",
    "Пожалуйста, введите Ваше имя",     "يرجى إدخال اسمك"};
// "At least 3": a name of three characters is accepted, which "more than 3" denied.
constexpr app::LocalisedTexts ShortName = {
    "Name should contain at least 3 characters",    "Le nom doit contenir au moins 3 caractères",
    "Il nome deve contenere almeno 3 caratteri",    "El nombre debe contener al menos 3 caracteres",
    "Der Name muss mindestens 3 Zeichen enthalten", "이름은 3자 이상이어야 합니다.",
    "Имя должно содержать не менее 3 символов",     "يجب أن يحتوي الاسم على 3 أحرف على الأقل"};
constexpr app::LocalisedTexts LongName = {"Name should not contain more than 8 characters",
                                          "Le nom ne doit pas contenir plus de 8 caractères",
                                          "Il nome non deve contenere più di 8 caratteri",
                                          "El nombre no debe contener más de 8 caracteres",
                                          "Der Name sollte nicht mehr als 8 Zeichen enthalten",
                                          "이름은 8자를 초과 할 수 없습니다.",
                                          "Имя не должно содержать более 8 символов.",
                                          "يجب ألا يحتوي الاسم على أكثر من 8 أحرف"};

// Both limits are inclusive. The numbers are also written out in every translation of ShortName
// and LongName, so they have to change together.
constexpr std::size_t ShortestName = 3;
constexpr std::size_t LongestName = 8;

// One decoded character and how many bytes it took; invalid bytes decode as themselves.
struct Decoded {
    // For an invalid byte this is the raw byte value, so look at valid before treating it as a
    // character.
    char32_t code;
    std::size_t bytes;
    bool valid;
};

// The lead byte is read before any bounds check, so at must be less than text.size().
Decoded DecodeAt(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start a
    // character, such as a continuation byte.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (length == 0 || at + length > text.size()) {
        return {lead, 1, false};
    }
    if (length == 1) {
        return {lead, 1, true};
    }
    // The mask strips the length bits. For "é" (C3 A9), C3 & 1F gives 3, and 3 << 6 | 29 gives E9.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        // Gives up the lead byte alone, so an ordinary letter after a stray lead is still decoded.
        if ((byte(i) & 0xC0) != 0x80) {
            return {lead, 1, false};
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return {code, length, true};
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

char32_t UpperOf(char32_t c) {
    if (c >= U'a' && c <= U'z') {
        return c - 0x20;
    }
    // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) {  // Latin-1 letters
        return c - 0x20;
    }
    if (c == 0xFF) {
        return 0x178;
    }
    // Latin Extended-A pairs capital/small, with the odd stretch 0x139-0x148 and 0x179-0x17E.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return (c % 2 == 1) ? c - 1 : c;
    }
    // Capitals are odd here: 0x142 becomes 0x141.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c % 2 == 0) ? c - 1 : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9) {  // Greek
        // Final sigma shares its capital with the ordinary one; subtracting 0x20 would give an
        // unassigned code.
        return c == 0x3C2 ? 0x3A3 : c - 0x20;
    }
    if (c >= 0x430 && c <= 0x44F) {  // Cyrillic
        return c - 0x20;
    }
    if (c >= 0x450 && c <= 0x45F) {
        return c - 0x50;
    }
    return c;
}

}  // namespace

std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        Decoded d = DecodeAt(utf8, at);
        // An emoji such as U+1F600 takes two units, so four of them already fill a name of eight.
        units += d.valid && d.code >= 0x10000 ? 2 : 1;
        at += d.bytes;
    }
    return units;
}

// Nothing is trimmed, so spaces count: two units are too short, three to eight pass, nine are too
// long.
std::optional<NameProblem> CheckDisplayName(std::string_view name) {
    const std::size_t length = Utf16Length(name);
    if (length == 0) {
        return NameProblem::Empty;
    }
    if (length < ShortestName) {
        return NameProblem::TooShort;
    }
    if (length > LongestName) {
        return NameProblem::TooLong;
    }
    return std::nullopt;
}

std::string NameMessage(NameProblem problem, std::string_view lang) {
    switch (problem) {
        case NameProblem::Empty:
            return app::Localised(lang, EmptyName);
        case NameProblem::TooShort:
            return app::Localised(lang, ShortName);
        case NameProblem::TooLong:
            return app::Localised(lang, LongName);
    }
    // Reached only by a value outside the enumeration.
    return app::Localised(lang, EmptyName);
}

// Compares bytes with fixed ranges, so accented letters fail in any locale.
bool IsRoomIdShape(std::string_view text) {
    if (text.size() != RoomIdLength) {
        return false;
    }
    for (char c : text) {
        bool letterOrDigit =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) {
            return false;
        }
    }
    return true;
}

std::string ToUpperText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        Decoded d = DecodeAt(utf8, at);
        if (d.valid) {
            AppendUtf8(out, UpperOf(d.code));
        } else {
            // A malformed byte is copied unchanged, so no input is lost.
            out += utf8[at];
        }
        at += d.bytes;
    }
    return out;
}

}  // namespace valskarn::screens
