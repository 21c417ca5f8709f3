/*
 * Makes names by pairing a random start with a random ending until the result has a fitting length
 * and passes the profanity filter. The constructor first proves that some pairing fits, which Next
 * relies on. Each draw advances the generator's own random state, so successive calls continue one
 * seeded sequence.
 */
#include "chat/filter/RandomName.hpp"

#include <stdexcept>

namespace valskarn::chat {
namespace {

// Draws before giving up: with the shipped parts a draw is filtered out almost never, so only
// parts that pair into mostly listed words reach this bound.
constexpr int kMaxDraws = 1000;

// Counts bytes, which equals letters for the ASCII parts below.
bool FitsLength(std::size_t length) {
    return length >= RandomNameGenerator::kMinLength && length <= RandomNameGenerator::kMaxLength;
}

}  // namespace

NameParts NorseNameParts() {
    return {
        {"Ag",   "Alf",  "Arn",  "As",   "Ask",  "Bard", "Bjorn", "Bo",   "Brand", "Dag",  "Ei",
         "Eir",  "Er",   "Frey", "Frid", "Gud",  "Gunn", "Hal",   "Har",  "Hel",   "Hild", "Ing",
         "Jor",  "Kar",  "Ket",  "Kol",  "Leif", "Od",   "Ragn",  "Rand", "Sig",   "Sol",  "Sten",
         "Svan", "Sven", "Thor", "Tor",  "Tove", "Ulf",  "Vig",   "Yng"},
        {"",  "a",   "ar", "bjorn", "dis", "e",   "fast",  "frid", "gar",  "geir", "grim", "hild",
         "i", "ing", "ir", "mund",  "rik", "run", "stein", "ulf",  "vald", "vi",   "vor"},
    };
}

RandomNameGenerator::RandomNameGenerator(ProfanityFilter filter, NameParts parts,
                                         std::uint64_t seed)
    : filter_(std::move(filter)), parts_(std::move(parts)), random_(seed) {
    // One fitting pair is enough. An empty list of starts or endings also ends in the throw, so
    // Next can subtract 1 from both sizes without wrapping.
    for (const auto& start : parts_.starts) {
        for (const auto& ending : parts_.endings) {
            if (FitsLength(start.size() + ending.size())) {
                return;
            }
        }
    }
    throw std::invalid_argument("No name of 3 to 8 letters can be made from these name parts");
}

std::string RandomNameGenerator::Next() {
    std::uniform_int_distribution<std::size_t> start(0, parts_.starts.size() - 1);
    std::uniform_int_distribution<std::size_t> ending(0, parts_.endings.size() - 1);
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        auto name = parts_.starts[start(random_)] + parts_.endings[ending(random_)];
        // "Ag" with the empty ending has 2 letters and "Bjorn" with "stein" has 10, so both are
        // drawn again.
        if (FitsLength(name.size()) && !filter_.HasProfanity(name)) {
            return name;
        }
    }
    throw std::runtime_error("No acceptable random name after " + std::to_string(kMaxDraws) +
                             " draws");
}

}  // namespace valskarn::chat
