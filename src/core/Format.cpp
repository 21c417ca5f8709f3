/*
 * One pass from left to right copies plain text, turns doubled braces into single ones and
 * replaces each numbered placeholder with its argument. Inserted arguments are not scanned again,
 * so braces inside them come out unchanged.
 */
#include "core/Format.hpp"

#include <stdexcept>

namespace valskarn {

std::string FormatCompositeArgs(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(format.size());
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // Tested before placeholders, so "{{0}}" gives "{0}" whatever the arguments are. A single
        // '}' outside a placeholder is copied as it stands.
        if (c == '{' && i + 1 < format.size() && format[i + 1] == '{') {
            out += '{';
            ++i;
        } else if (c == '}' && i + 1 < format.size() && format[i + 1] == '}') {
            out += '}';
            ++i;
        } else if (c == '{') {
            const auto close = format.find('}', i);
            if (close == std::string_view::npos) {
                throw std::invalid_argument("Format string has an unclosed placeholder");
            }
            const auto digits = format.substr(i + 1, close - i - 1);
            if (digits.empty() ||
                digits.find_first_not_of("0123456789") != std::string_view::npos) {
                throw std::invalid_argument("Format placeholder is not a number: {" +
                                            std::string(digits) + "}");
            }
            const auto index = std::stoul(std::string(digits));
            if (index >= args.size()) {
                throw std::invalid_argument("Format placeholder {" + std::string(digits) +
                                            "} has no argument");
            }
            out += args[index];
            // The loop's increment then steps past the brace: in "a{0}b", i goes from 1 to 3 and
            // continues at 4.
            i = close;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace valskarn
