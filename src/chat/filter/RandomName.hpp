#pragma once
// Norse-sounding names for a player who has not chosen one: a name part and an ending, 3 to 8
// letters, never a word the profanity filter would replace.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chat/filter/ProfanityFilter.hpp"

namespace valskarn::chat {

struct NameParts {
    std::vector<std::string> starts;   // "Bjorn", "Sig", …
    std::vector<std::string> endings;  // "", "a", "rid", …
};

// The parts the game ships with.
NameParts NorseNameParts();

class RandomNameGenerator {
public:
    static constexpr std::size_t kMinLength = 3;
    static constexpr std::size_t kMaxLength = 8;

    // Throws std::invalid_argument when no pairing of `parts` is 3 to 8 letters long.
    RandomNameGenerator(ProfanityFilter filter, NameParts parts = NorseNameParts(),
                        std::uint64_t seed = std::random_device{}());

    // A fresh name. Throws std::runtime_error when every pairing drawn was filtered out.
    std::string Next();

private:
    ProfanityFilter filter_;
    NameParts parts_;
    std::mt19937_64 random_;
};

}  // namespace valskarn::chat
