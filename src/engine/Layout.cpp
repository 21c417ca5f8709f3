/*
 * Turns JSON scene files into trees of Element objects in separate passes. ReadRoot and RootOf
 * read a file and hand back its "root" value, ExpandIncludes swaps fragments into that JSON tree,
 * and ParseElement then builds the elements recursively from the result. The passes share nothing
 * but the JSON value and an origin label, which says in error messages which file an element came
 * from. Names of scenes and fragments are checked before they become part of a path. Bad content
 * ends the load with an exception, so a caller gets a whole tree or none.
 */
#include "engine/Layout.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/json.hpp>

namespace valskarn::engine {

namespace json = boost::json;

namespace {

// Marked noreturn so that helpers which return a value can end in a call to this without a return
// statement after it.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw std::runtime_error("Layout " + where + ": " + what);
}

// Boost.JSON stores a number as signed, unsigned or floating depending on how it was written, and
// its as_ accessors throw on the wrong kind. All three are tried, so 28 and 28.0 both give 28.0.
double Number(const json::value& value, const std::string& where, std::string_view field) {
    if (value.is_int64()) {
        return static_cast<double>(value.as_int64());
    }
    if (value.is_uint64()) {
        return static_cast<double>(value.as_uint64());
    }
    if (value.is_double()) {
        return value.as_double();
    }
    Fail(where, std::string(field) + " must be a number");
}

std::string String(const json::value& value, const std::string& where, std::string_view field) {
    if (!value.is_string()) {
        Fail(where, std::string(field) + " must be a string");
    }
    return std::string(value.as_string());
}

bool Bool(const json::value& value, const std::string& where, std::string_view field) {
    if (!value.is_bool()) {
        Fail(where, std::string(field) + " must be true or false");
    }
    return value.as_bool();
}

// Accepts three or four channels; with three, alpha becomes 255, so [255, 128, 0] is opaque.
// Fractions are cut off, not rounded: 254.9 gives 254.
Color ColorOf(const json::value& value, const std::string& where, std::string_view field) {
    if (!value.is_array() || (value.as_array().size() != 4 && value.as_array().size() != 3)) {
        Fail(where, std::string(field) + " must be [r, g, b] or [r, g, b, a]");
    }
    const auto& parts = value.as_array();
    auto channel = [&](std::size_t i) {
        double v = Number(parts[i], where, field);
        // Checked before the cast because converting a double outside the range of uint8_t is
        // undefined behaviour.
        if (v < 0 || v > 255) {
            Fail(where, std::string(field) + " channels must lie in 0..255");
        }
        return static_cast<std::uint8_t>(v);
    };
    // The size is tested before channel 3 is read, as a three-part array has no such entry.
    return {channel(0), channel(1), channel(2), parts.size() == 4 ? channel(3) : std::uint8_t(255)};
}

// Checks only that there are four numbers. Their signs and sizes are not restricted, so a negative
// x passes through as given.
Rect RectOf(const json::value& value, const std::string& where) {
    if (!value.is_array() || value.as_array().size() != 4) {
        Fail(where, "rect must be [x, y, width, height]");
    }
    const auto& parts = value.as_array();
    return {Number(parts[0], where, "rect"), Number(parts[1], where, "rect"),
            Number(parts[2], where, "rect"), Number(parts[3], where, "rect")};
}

// Matches the exact lower-case word; "Row" is refused like any other unknown name.
ChildLayout LayoutOf(const json::value& value, const std::string& where) {
    std::string name = String(value, where, "layout");
    if (name == "free")
        return ChildLayout::Free;
    if (name == "column")
        return ChildLayout::Column;
    if (name == "row")
        return ChildLayout::Row;
    Fail(where, "layout must be free, column or row, not " + name);
}

// Names that can only ever name a file inside their folder.
bool IsPlainName(std::string_view name) {
    // The empty test is needed because all_of is true for an empty range. Dots and slashes fail
    // the test, so "../Menu" is refused. The parameter is unsigned char because isalnum is
    // undefined for negative values, which bytes of non-ASCII text can have.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

// Other fields beside "root" at the top of the file are ignored. Both a parse failure and a
// missing root are reported under `origin`.
json::value RootOf(std::string_view jsonText, const std::string& origin) {
    json::value document;
    try {
        document = json::parse(jsonText);
    } catch (const std::exception& e) {
        Fail(origin, std::string("not valid JSON: ") + e.what());
    }
    if (!document.is_object() || !document.as_object().contains("root")) {
        Fail(origin, "needs an object with a \"root\" element");
    }
    // Moved out rather than copied, since the rest of the document is dropped here anyway.
    return std::move(document.as_object().at("root"));
}

// `missing` words the error for a file that cannot be opened, while `origin` labels errors in its
// content. An empty file opens normally and then fails in RootOf as invalid JSON.
json::value ReadRoot(const std::filesystem::path& path, const std::string& origin,
                     const std::string& missing) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(missing + " at " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return RootOf(text.str(), origin);
}

// Set on an included fragment's root by the loader: the file its elements come from.
constexpr std::string_view OriginKey = "origin";

// Deeper than this is a fragment that includes itself, directly or through others.
constexpr int MaxIncludeDepth = 8;

// Replaces every {"include": name, ...} in the element tree by the fragment's root with the
// include's other fields laid over it.
void ExpandIncludes(json::value& element, const std::filesystem::path& assets,
                    const std::string& origin, int depth) {
    // Left untouched rather than refused, so that complaints about an element's shape come from
    // one place.
    if (!element.is_object()) {
        return;  // ParseElement says what is wrong with it
    }
    auto& object = element.as_object();
    if (const auto* include = object.if_contains("include")) {
        const std::string name = String(*include, origin, "include");
        // The scene starts at depth 0 and each nested fragment adds one, so a chain of eight
        // fragments loads and the ninth fails. Without this limit a fragment that includes itself
        // would recurse until the stack ran out.
        if (depth >= MaxIncludeDepth) {
            Fail(origin, "fragment \"" + name + "\" is included more than " +
                             std::to_string(MaxIncludeDepth) + " deep (an include cycle?)");
        }
        std::filesystem::path path;
        try {
            path = FragmentLayoutPath(assets, name);
        } catch (const std::invalid_argument& e) {
            // Rethrown through Fail so that the message names the file holding the bad include,
            // and so that callers see a runtime_error as for other faults in a file.
            Fail(origin, e.what());
        }
        const std::string fragmentOrigin = "fragments/" + path.filename().string();
        json::value fragment =
            ReadRoot(path, fragmentOrigin, "No fragment \"" + name + "\" for " + origin);
        // Expanded before the overrides are applied, because the fragment's root may itself be an
        // include and is only then replaced by a real element. From here on, errors are reported
        // under the fragment's own label.
        ExpandIncludes(fragment, assets, fragmentOrigin, depth + 1);
        // The call above returns quietly on a root that is not an object, so it has to be caught
        // here before as_object is used on it.
        if (!fragment.is_object()) {
            Fail(fragmentOrigin, "the root must be an element");
        }
        // Each field replaces the fragment's whole value; nothing is merged. A root with rect [0,
        // 0, 400, 300] included with rect [10, 20, 400, 300] takes the second, and a "flags"
        // object given here discards all the flags of the fragment's root.
        for (const auto& [key, value] : object) {
            if (key != "include") {
                fragment.as_object()[key] = value;
            }
        }
        // Errors inside the fragment name its file.
        fragment.as_object()[OriginKey] = fragmentOrigin;
        // This assignment destroys the object that `object` and `include` refer to, so neither may
        // be used afterwards and the function returns at once.
        element = std::move(fragment);
        return;
    }
    // A "children" field that is not a list is passed over here and refused later by ParseElement.
    if (auto* children = object.if_contains("children"); children && children->is_array()) {
        for (auto& child : children->as_array()) {
            // The depth stays the same: it counts fragments within fragments, not levels of the
            // element tree, so deeply nested panels do not use up the limit.
            ExpandIncludes(child, assets, origin, depth);
        }
    }
}

}  // namespace

// Builds one element and, through recursion, everything below it. Only the name is required, and
// it is read first so that later errors can quote it.
std::unique_ptr<Element> ParseElement(const json::value& value, const std::string& parentOrigin) {
    if (!value.is_object()) {
        Fail(parentOrigin, "an element must be an object");
    }
    const auto& object = value.as_object();
    // An expanded fragment's root carries its own file label. It replaces the parent's label for
    // this element and is handed on to its children, so errors below an include point at the
    // fragment file instead of the scene.
    const std::string origin = object.contains(OriginKey) && object.at(OriginKey).is_string()
                                   ? std::string(object.at(OriginKey).as_string())
                                   : parentOrigin;
    const auto* nameValue = object.if_contains("name");
    if (nameValue == nullptr) {
        Fail(origin, "an element has no name");
    }
    std::string name = String(*nameValue, origin, "name");
    std::string where = origin + " element \"" + name + "\"";

    // An element without a "kind" is a panel; a kind that is given but unknown is an error, not a
    // panel.
    ElementKind kind = ElementKind::Panel;
    if (const auto* kindValue = object.if_contains("kind")) {
        auto parsed = KindFromName(String(*kindValue, where, "kind"));
        if (!parsed) {
            Fail(where, "unknown kind " + json::serialize(*kindValue));
        }
        kind = *parsed;
    }
    auto element = std::make_unique<Element>(name, kind);

    // Fields are applied in the order in which the JSON object holds them, not in the order of
    // these branches.
    for (const auto& [key, field] : object) {
        std::string_view k = key;
        // Name and kind have been used already and children come after the loop. "comment" lets
        // layout authors leave notes, and the origin label was put there by the loader, so neither
        // may reach the unknown-field error.
        if (k == "name" || k == "kind" || k == "children" || k == "comment" || k == OriginKey) {
            continue;
        } else if (k == "active") {
            element->SetActive(Bool(field, where, k));
        } else if (k == "interactable") {
            element->SetInteractable(Bool(field, where, k));
        } else if (k == "text") {
            element->SetText(String(field, where, k));
        } else if (k == "placeholder") {
            element->SetPlaceholder(String(field, where, k));
        } else if (k == "label") {
            element->SetLabelKey(String(field, where, k));
        } else if (k == "textColor") {
            element->SetTextColor(ColorOf(field, where, k));
        } else if (k == "placeholderColor") {
            element->SetPlaceholderColor(ColorOf(field, where, k));
        } else if (k == "tint") {
            element->SetTint(ColorOf(field, where, k));
        } else if (k == "picture") {
            element->SetPicture(String(field, where, k));
        } else if (k == "clip") {
            element->SetClip(String(field, where, k));
        } else if (k == "fontSize") {
            element->SetFontSize(Number(field, where, k));
        } else if (k == "rect") {
            element->SetFrame(RectOf(field, where));
        } else if (k == "layout") {
            element->SetLayout(LayoutOf(field, where));
        } else if (k == "spacing") {
            element->SetSpacing(Number(field, where, k));
        } else if (k == "isOn") {
            element->SetIsOnWithoutNotify(Bool(field, where, k));
        } else if (k == "value") {
            // A fraction is cut off towards zero, so 2.9 selects 2.
            element->SetValueWithoutNotify(static_cast<int>(Number(field, where, k)));
        } else if (k == "scroll") {
            element->SetVerticalScroll(Number(field, where, k));
        } else if (k == "options") {
            if (!field.is_array()) {
                Fail(where, "options must be a list of strings");
            }
            std::vector<std::string> options;
            for (const auto& option : field.as_array()) {
                options.push_back(String(option, where, k));
            }
            element->SetOptions(std::move(options));
        } else if (k == "flags") {
            if (!field.is_object()) {
                Fail(where, "flags must be an object of booleans");
            }
            // The keys are free: no list of known flag names is checked here, so a misspelt flag
            // loads without an error.
            for (const auto& [flag, on] : field.as_object()) {
                element->SetFlag(flag, Bool(on, where, "flags"));
            }
        } else if (k == "animations") {
            if (!field.is_object()) {
                Fail(where, "animations must map flag names to animation names");
            }
            for (const auto& [flag, animation] : field.as_object()) {
                // Unlike the flag name on the left, the animation name must be one that
                // AnimationFromName knows.
                auto parsed = AnimationFromName(String(animation, where, k));
                if (!parsed) {
                    Fail(where, "unknown animation " + json::serialize(animation));
                }
                element->SetAnimation(flag, *parsed);
            }
        } else {
            // Refusing unknown keys makes a misspelt field fail the load instead of silently
            // having no effect. A new layout field therefore needs a branch above before any file
            // may use it.
            Fail(where, "unknown field \"" + std::string(k) + "\"");
        }
    }

    if (const auto* children = object.if_contains("children")) {
        if (!children->is_array()) {
            Fail(where, "children must be a list");
        }
        for (const auto& child : children->as_array()) {
            // Children get `origin`, not `where`, so a message names the file and the faulty
            // element without a chain of its ancestors.
            element->AddChild(ParseElement(child, origin));
        }
    }
    return element;
}

// Takes text alone, with no assets folder to look fragments up in, so includes are not expanded:
// an "include" in the text ends in an error from ParseElement.
std::unique_ptr<Element> ParseLayout(std::string_view jsonText, const std::string& origin) {
    return ParseElement(RootOf(jsonText, origin), origin);
}

// Only builds the path and does not look at the disk. "Splash" gives <assets>/scenes/Splash.json;
// a name that is not plain throws invalid_argument, not the runtime_error used for faults in a
// file.
std::filesystem::path SceneLayoutPath(const std::filesystem::path& assets, std::string_view name) {
    if (!IsPlainName(name)) {
        throw std::invalid_argument("Not a scene name: \"" + std::string(name) + "\"");
    }
    return assets / "scenes" / (std::string(name) + ".json");
}

std::filesystem::path FragmentLayoutPath(const std::filesystem::path& assets,
                                         std::string_view name) {
    if (!IsPlainName(name)) {
        throw std::invalid_argument("Not a fragment name: \"" + std::string(name) + "\"");
    }
    return assets / "scenes" / "fragments" / (std::string(name) + ".json");
}

// The name is checked first, then the file is read, expanded and built. Expansion has to come
// before ParseElement, which has no branch for "include". The label is the bare file name, such as
// "Splash.json".
std::unique_ptr<Element> LoadSceneLayout(const std::filesystem::path& assets,
                                         std::string_view name) {
    auto path = SceneLayoutPath(assets, name);
    const std::string origin = path.filename().string();
    json::value root = ReadRoot(path, origin, "No layout for scene \"" + std::string(name) + "\"");
    ExpandIncludes(root, assets, origin, 0);
    return ParseElement(root, origin);
}

std::filesystem::path DefaultAssetsDir() {
    // A variable that is set but empty counts as unset. A value that is used is returned as it
    // stands, without checking that the folder exists.
    if (const char* fromEnv = std::getenv("VALSKARN_ASSETS"); fromEnv != nullptr && *fromEnv) {
        return fromEnv;
    }
    // The program's own file, links resolved: a link to the app from elsewhere on PATH still
    // finds the assets installed with it.
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        // Where /proc/self/exe cannot be read, the result is relative and so depends on the
        // working directory.
        return "assets";
    }
    // Normalising works on the text alone and folds the ".." away: /opt/game/bin with
    // ../share/valskarn/assets gives /opt/game/share/valskarn/assets.
    return (program.parent_path() / VALSKARN_ASSETS_FROM_BIN).lexically_normal();
}

}  // namespace valskarn::engine
