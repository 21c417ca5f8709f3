#pragma once
// An 8-bit RGBA colour, as layouts and controllers write them.

#include <cstdint>

namespace valskarn::engine {

struct Color {
    std::uint8_t r = 255;
    std::uint8_t g = 255;
    std::uint8_t b = 255;
    std::uint8_t a = 255;

    friend bool operator==(const Color&, const Color&) = default;

    static constexpr Color White() { return {255, 255, 255, 255}; }
    static constexpr Color Clear() { return {255, 255, 255, 0}; }
    static constexpr Color Black() { return {0, 0, 0, 255}; }
    static constexpr Color Red() { return {255, 0, 0, 255}; }
    static constexpr Color Yellow() { return {255, 235, 4, 255}; }
};

}  // namespace valskarn::engine
