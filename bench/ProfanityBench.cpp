// Time of the profanity filter on one chat message of the longest allowed length (160
// characters) against every shipped list: median and p99 per message kind, and the time to load
// the lists.
//
//   profanity_bench [lists folder] [calls per message]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat/filter/ProfanityFilter.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using valskarn::chat::ProfanityFilter;

// Counted in code points, not bytes: a Korean message of this length is up to three times as long
// in UTF-8.
constexpr std::size_t kMessageLength = 160;

// `phrase` repeated to exactly 160 characters.
std::string Message(const std::u32string& phrase) {
    std::u32string text;
    while (text.size() < kMessageLength) {
        text += phrase;
    }
    text.resize(kMessageLength);
    std::string utf8;
    for (char32_t c : text) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits: é, U+00E9, becomes C3 A9.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three bytes carry 4, 6 and 6 bits: 이, U+C774, becomes EC 9D B4. This reaches up to
            // U+FFFF, so the phrases have to stay within that range.
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Times each call on its own, so that percentiles can be given and not just a mean. `calls` must
// be at least 1, because the last sample is read and the total is divided by it.
void Measure(const ProfanityFilter& filter, const char* kind, const std::string& message,
             int calls) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(calls));
    // Adding up the output sizes uses every result, so the calls cannot be optimised away. It also
    // gives the bytes printed per message.
    std::size_t sink = 0;
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        sink += filter.ReplaceAll(message).size();
        samples.push_back(Micros(Clock::now() - start));
    }
    std::sort(samples.begin(), samples.end());
    // Positions are rounded down: with 20000 samples, 0.5 gives index 9999 and 0.99 gives index
    // 19799.
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    std::printf("%-28s %8.2f %8.2f %8.2f   (%zu bytes out)\n", kind, at(0.5), at(0.99),
                samples.back(), sink / static_cast<std::size_t>(calls));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder =
        argc > 1 ? argv[1] : valskarn::chat::WordListsFolder(VALSKARN_BENCH_ASSETS).string();
    // At least one call, which `Measure` relies on, also when the argument is not a number and
    // `atoi` returns 0.
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;

    auto loadStart = Clock::now();
    auto filter = ProfanityFilter::FromFolder(folder);
    auto loaded = Clock::now() - loadStart;
    std::printf("lists: %s, %zu words, loaded in %.1f ms\n", folder.c_str(), filter.WordCount(),
                Micros(loaded) / 1000.0);
    std::printf("%-28s %8s %8s %8s   (µs per 160-character message, %d calls)\n", "message",
                "median", "p99", "max", calls);

    // char32_t literals let `Message` count and cut whole code points. The alphabet has no spaces,
    // so repeating it makes a single word of 160 letters.
    const std::pair<const char*, std::u32string> messages[] = {
        {"English, clean", U"Who is the assassin here? I think the elder lied about the vote. "},
        {"English, swaps and words", U"what the fuck, sh1t @ss $hit f\u200Buck you b1tch! "},
        {"French and Spanish", U"Quel connard, ce député réputé! ¡Qué mierda de computadora! "},
        {"German", U"So eine Scheiße, der Marsch beginnt, du Arschloch. "},
        {"Korean", U"이 병신아 시발점에서 출발하자 씨발 진짜 우리 팀 "},
        {"Russian", U"Ну ты и сука, корабля не видно, оскорблять нельзя, блядь. "},
        {"Arabic with marks", U"يا شَرْمُوطَة كسرة خبز الزب طيزك مرحبا بكم "},
        {"one long word", U"abcdefghijklmnopqrstuvwxyz"},
        {"digits and symbols", U"1337 $$$ @@@ 0000 5555 !!!! |||| 4444 "},
    };
    for (const auto& [kind, phrase] : messages) {
        Measure(filter, kind, Message(phrase), calls);
    }
    return 0;
}
