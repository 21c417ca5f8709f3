/*
 * Checks the names, paths and keys that requests carry, and gives JSON values a total order by
 * type and then by content. Dotted field paths and slashed tree paths share SplitPath, which only
 * cuts; the parsers then check each step and the depth. What breaks a rule is refused with a
 * BadRequest that says where. The functions keep no state between calls.
 */
#include "server/Paths.hpp"

#include "protocol/ServiceError.hpp"

namespace valskarn::server {

using protocol::BadRequest;
using protocol::ServiceError;

namespace {

// Lengths are counted in bytes, not characters. The error messages spell these limits out as text
// and must change with them.
constexpr std::size_t kMaxIdBytes = 1500;
constexpr std::size_t kMaxTreeKeyBytes = 768;
constexpr std::size_t kMaxDepth = 32;

bool HasControlCharacter(std::string_view text) {
    // The unsigned type matters: as signed chars, the bytes of non-ASCII UTF-8 text would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

void CheckName(std::string_view text, std::string_view what) {
    if (text.empty()) {
        throw BadRequest(std::string(what) + " is empty");
    }
    // Tested before the check that quotes the name, so an overlong name is not echoed back in the
    // error.
    if (text.size() > kMaxIdBytes) {
        throw BadRequest(std::string(what) + " is longer than 1500 bytes");
    }
    if (text.find('/') != std::string_view::npos || text == "." || text == ".." ||
        HasControlCharacter(text)) {
        throw BadRequest(std::string(what) + " \"" + std::string(text) +
                         "\" holds a slash, a control character or is a dot name");
    }
}

void CheckTreeKey(std::string_view key, std::string_view where) {
    if (key.empty() || key.size() > kMaxTreeKeyBytes || HasControlCharacter(key) ||
        key.find_first_of(".#$[]/") != std::string_view::npos) {
        throw BadRequest("Invalid key \"" + std::string(key) + "\" in " + std::string(where) +
                         ": keys are 1 to 768 bytes without . # $ [ ] / or control characters");
    }
}

// The three number kinds share a rank, so that 1 and 1.0 are compared as numbers and not told
// apart by type.
int TypeRank(const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return 0;
        case boost::json::kind::bool_:
            return 1;
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return 2;
        case boost::json::kind::string:
            return 3;
        case boost::json::kind::array:
            return 4;
        case boost::json::kind::object:
            return 5;
    }
    return 6;
}

int CompareNumbers(const Value& a, const Value& b) {
    // Two signed integers are compared exactly. As doubles, 9007199254740993 and 9007199254740992
    // would come out equal; pairs of other kinds accept that rounding.
    if (a.is_int64() && b.is_int64()) {
        return a.get_int64() < b.get_int64() ? -1 : (a.get_int64() > b.get_int64() ? 1 : 0);
    }
    const double x = a.to_number<double>();
    const double y = b.to_number<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

void CheckCollectionName(std::string_view name) {
    CheckName(name, "Collection name");
}
void CheckDocumentId(std::string_view id) {
    CheckName(id, "Document id");
}

// Empty text gives no steps, but empty steps inside a text are kept: "a..b" cut at dots gives "a",
// "" and "b", and "a." gives "a" and "". The parsers rely on this to refuse doubled, leading and
// trailing separators.
std::vector<std::string> SplitPath(std::string_view text, char separator) {
    std::vector<std::string> steps;
    if (text.empty()) {
        return steps;
    }
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        steps.emplace_back(
            text.substr(start, end == std::string_view::npos ? text.npos : end - start));
        if (end == std::string_view::npos) {
            return steps;
        }
        start = end + 1;
    }
}

FieldPath ParseFieldPath(std::string_view dotted) {
    auto path = SplitPath(dotted, '.');
    // A field path needs at least one step, unlike a tree path, where no steps means the root.
    if (path.empty()) {
        throw BadRequest("Malformed field path \"\"");
    }
    for (const auto& segment : path) {
        if (segment.empty() || HasControlCharacter(segment)) {
            throw BadRequest("Malformed field path \"" + std::string(dotted) + "\"");
        }
    }
    if (path.size() > kMaxDepth) {
        throw BadRequest("Field path \"" + std::string(dotted) + "\" is deeper than 32 steps");
    }
    return path;
}

// Undoes ParseFieldPath. A step that itself held a dot would read back as two.
std::string DottedString(const FieldPath& path) {
    std::string out;
    for (const auto& segment : path) {
        if (!out.empty()) {
            out += '.';
        }
        out += segment;
    }
    return out;
}

// Gives a pointer into `data`, or null when the path leads nowhere or is empty. `at` turns null
// once a value is not an object, so in {"a":{"b":1}} the path a.b finds 1, while a.b.c stops at
// its third step.
const Value* FindField(const Object& data, const FieldPath& path) {
    const Object* at = &data;
    const Value* found = nullptr;
    for (const auto& segment : path) {
        if (at == nullptr) {
            return nullptr;
        }
        auto it = at->find(segment);
        if (it == at->end()) {
            return nullptr;
        }
        found = &it->value();
        at = found->if_object();
    }
    return found;
}

// Empty text is the root. A leading or trailing slash leaves an empty step, which the key check
// refuses.
TreePath ParseTreePath(std::string_view text) {
    auto path = SplitPath(text, '/');
    for (const auto& segment : path) {
        CheckTreeKey(segment, "path \"" + std::string(text) + "\"");
    }
    if (path.size() > kMaxDepth) {
        throw BadRequest("Path \"" + std::string(text) + "\" is deeper than 32 steps");
    }
    return path;
}

std::string SlashString(const TreePath& path) {
    std::string out;
    for (const auto& segment : path) {
        if (!out.empty()) {
            out += '/';
        }
        out += segment;
    }
    return out;
}

// Compares whole steps, so rooms/1 is no prefix of rooms/12. A path is a prefix of itself, and the
// root of every path.
bool IsPrefix(const TreePath& prefix, const TreePath& path) {
    if (prefix.size() > path.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] != path[i]) {
            return false;
        }
    }
    return true;
}

// Walks nested objects and arrays, since keys can sit at any depth; scalars pass. `where` is
// handed down unchanged, so an error names the place the whole value was meant for.
void CheckTreeValue(const Value& value, std::string_view where) {
    if (const auto* object = value.if_object()) {
        for (const auto& entry : *object) {
            CheckTreeKey(entry.key(), where);
            CheckTreeValue(entry.value(), where);
        }
    } else if (const auto* array = value.if_array()) {
        for (const auto& element : *array) {
            CheckTreeValue(element, where);
        }
    }
}

// Types order first: null, booleans, numbers, strings, arrays, objects. Two nulls are equal.
int CompareValues(const Value& a, const Value& b) {
    const int ra = TypeRank(a);
    const int rb = TypeRank(b);
    if (ra != rb) {
        return ra < rb ? -1 : 1;
    }
    switch (ra) {
        case 1:
            return static_cast<int>(a.get_bool()) - static_cast<int>(b.get_bool());
        case 2:
            return CompareNumbers(a, b);
        case 3: {
            const int c = a.get_string().subview().compare(b.get_string().subview());
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case 4:
        case 5: {
            // Arrays and objects are ordered by their JSON text, not element by element: [10]
            // comes before [9], and two objects with the same fields in a different order are not
            // equal.
            const auto x = boost::json::serialize(a);
            const auto y = boost::json::serialize(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        default:
            return 0;
    }
}

// Counts the bytes of the JSON text, quotes and escapes included: the string ab measures 4. The
// whole text is built to measure it.
std::size_t SerializedSize(const Value& value) {
    return boost::json::serialize(value).size();
}

}  // namespace valskarn::server
