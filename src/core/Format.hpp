#pragma once
// Composite formatting with numbered placeholders: FormatComposite("Time elapsed: {0}", 3).
// "{{" and "}}" stand for literal braces; a placeholder naming a missing argument is an error.

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace valskarn {

std::string FormatCompositeArgs(std::string_view format, const std::vector<std::string>& args);

template <class V>
std::string ToDisplayString(const V& value) {
    if constexpr (std::is_same_v<V, bool>) {
        return value ? "True" : "False";
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return std::string(std::string_view(value));
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

template <class... A>
std::string FormatComposite(std::string_view format, const A&... args) {
    return FormatCompositeArgs(format, {ToDisplayString(args)...});
}

}  // namespace valskarn
