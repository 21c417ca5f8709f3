/*
 * Answers questions about a table from constant rows, switches and the role roster, and checks
 * display names by their length in UTF-16 units. GetQuestBoard combines getMaxPlayerRound and
 * GetSideCounts, while the role functions look up rows through Roles.hpp. The name checks rest on
 * Utf16Length or, for bots, on the mark and plain letters. The functions here keep no state
 * between calls, so they can be called in any order.
 */
#include "model/Rules.hpp"

#include <algorithm>

#include "model/Roles.hpp"

namespace valskarn::model {

namespace {

using TeamRow = std::array<std::int32_t, 5>;

constexpr TeamRow TeamSizesOf5 = {2, 3, 2, 3, 3};
constexpr TeamRow TeamSizesOf6 = {2, 3, 4, 3, 4};
constexpr TeamRow TeamSizesOf7 = {2, 3, 3, 4, 4};
// Tables of 8, 9 and 10 share one row.
constexpr TeamRow TeamSizesOf8To10 = {3, 4, 4, 5, 5};

const TeamRow* TeamRowFor(std::int32_t total) {
    switch (total) {
        case 5:
            return &TeamSizesOf5;
        case 6:
            return &TeamSizesOf6;
        case 7:
            return &TeamSizesOf7;
        case 8:
        case 9:
        case 10:
            return &TeamSizesOf8To10;
        default:
            return nullptr;
    }
}

bool IsTableSize(std::int32_t total) {
    return total >= MinPlayersPerGame && total <= MaxPlayersPerGame;
}

}  // namespace

std::int32_t getMaxPlayerRound(std::int32_t total, std::int32_t round) {
    const TeamRow* row = TeamRowFor(total);
    // Both checks guard the index below. A table of 8 in round 4 reads index 3 of the shared row
    // and gives 5.
    if (row == nullptr || round < 1 || round > RoundsPerGame) {
        return 0;
    }
    return (*row)[static_cast<std::size_t>(round - 1)];
}

std::int32_t FailsNeeded(std::int32_t total, std::int32_t round) {
    // Neither argument is range-checked: a size or round outside the game still gets an answer,
    // usually 1.
    return (round == 4 && total >= 7) ? 2 : 1;
}

std::optional<SideCounts> GetSideCounts(std::int32_t total) {
    switch (total) {
        case 5:
            return SideCounts{3, 2};
        case 6:
            return SideCounts{4, 2};
        case 7:
            return SideCounts{4, 3};
        case 8:
            return SideCounts{5, 3};
        case 9:
            return SideCounts{6, 3};
        case 10:
            return SideCounts{6, 4};
        default:
            return std::nullopt;
    }
}

std::vector<GameCharacter> RolesInPlay(std::int32_t total) {
    std::vector<GameCharacter> roles;
    if (!IsTableSize(total)) {
        return roles;
    }
    // The result keeps the roster's order, so reordering the roster reorders the roles returned
    // here.
    for (const auto& row : Roster()) {
        if (row.DealtAt.Contains(total)) {
            roles.push_back(row.Role);
        }
    }
    return roles;
}

bool IsGood(GameCharacter character) {
    return IsGood(static_cast<std::int32_t>(character));
}

// A value that is no role is a view's placeholder: those shown as good lie below 0, those
// shown as evil above the roles.
bool IsGood(std::int32_t character) {
    if (const RoleRow* row = RowOf(character)) {
        return row->Side == Side::Good;
    }
    return character < 0;
}

std::optional<QuestBoard> GetQuestBoard(std::int32_t total) {
    if (!IsTableSize(total)) {
        return std::nullopt;
    }
    QuestBoard board;
    for (std::int32_t round = 1; round <= 5; ++round) {
        board.TeamSizes[static_cast<std::size_t>(round - 1)] = getMaxPlayerRound(total, round);
    }
    // GetSideCounts has a case for each size that IsTableSize accepts, so the dereference always
    // finds a value. Widening the size limits means adding cases there and in TeamRowFor too.
    board.Sides = *GetSideCounts(total);
    return board;
}

std::optional<std::size_t> Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        // The lead byte's high bits give the sequence length, and its remaining bits start the
        // code point. A stray continuation byte such as 0x80 matches no branch and ends in none.
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // Must come before the loop below, which would otherwise read past the end of a truncated
        // sequence.
        if (i + length > utf8.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits. For E2 9A 99 the value goes 0x2, 0x9A, 0x2699,
            // which counts as one unit.
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by sequence length: C0 80 decodes to 0 in two bytes, below 0x80, and is refused
        // as overlong.
        if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return std::nullopt;
        }
        units += codePoint >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

bool IsDisplayName(std::string_view name) {
    const auto length = Utf16Length(name);
    // Invalid text has no length and fails here, as does an empty name with length 0.
    return length && *length >= MinDisplayNameLength && *length <= MaxDisplayNameLength;
}

bool HasBotMark(std::string_view name) {
    return name.starts_with(BotNameMark);
}

bool IsBotName(std::string_view name) {
    if (!HasBotMark(name)) {
        return false;
    }
    const auto letters = name.substr(BotNameMark.size());
    // The size of the rest is in bytes, which equals UTF-16 units only because all_of admits
    // nothing but ASCII letters. The added 1 is the mark, one unit although it takes several
    // bytes, so seven letters just reach the maximum of 8.
    return letters.size() >= 2 && letters.size() + 1 <= MaxDisplayNameLength &&
           std::all_of(letters.begin(), letters.end(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
           });
}

std::string_view CharacterName(GameCharacter character) {
    const RoleRow* row = RowOf(character);
    return row != nullptr ? row->Name : "unknown";
}

}  // namespace valskarn::model
