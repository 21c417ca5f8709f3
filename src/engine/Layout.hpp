#pragma once
// Scene layout files: assets/scenes/<Name>.json describe a scene's element tree.
//
//   { "name": "Splash", "root": { "name": "Canvas", "kind": "panel", "children": [ ... ] } }
//
// Element fields (all optional but "name"): kind (panel, text, image, button, input, toggle,
// dropdown, scroll, audio), active, interactable, text, placeholder, label (a localisation key
// of the scene's block, or "Block/Key" for another block),
// textColor / placeholderColor / tint ([r, g, b, a], 0-255), picture, clip, fontSize,
// rect ([x, y, width, height] in the parent's design units), layout (free, column, row),
// spacing, flags ({"IsFade": false}), animations ({"IsFade": "fadeOut"}), isOn, options,
// value, scroll (normalised vertical position), children.
//
// A scene file may place a fragment, a piece of layout shared by several scenes, wherever an
// element goes: {"include": "ChatPanel", "rect": [...]} stands for the root element of
// <assets>/scenes/fragments/ChatPanel.json (written like a scene file), with the fields given
// beside "include" replacing the fragment root's own. Fragments may include fragments.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/Element.hpp"

namespace valskarn::engine {

// The design size of every scene's root; backends scale it to the window.
constexpr double DesignWidth = 1280;
constexpr double DesignHeight = 720;

// Parses one layout; throws std::runtime_error naming `origin` and the faulty element.
std::unique_ptr<Element> ParseLayout(std::string_view jsonText, const std::string& origin);
std::unique_ptr<Element> ParseElement(const boost::json::value& value, const std::string& where);

// The layout file of a scene: <assets>/scenes/<name>.json. Scene names are plain identifiers;
// anything else is refused so that a name can never reach outside the scenes folder.
std::filesystem::path SceneLayoutPath(const std::filesystem::path& assets, std::string_view name);
std::unique_ptr<Element> LoadSceneLayout(const std::filesystem::path& assets,
                                         std::string_view name);
// The file of a fragment: <assets>/scenes/fragments/<name>.json, names checked as above.
std::filesystem::path FragmentLayoutPath(const std::filesystem::path& assets,
                                         std::string_view name);

// The assets folder: $VALSKARN_ASSETS when set, else the one installed with the running program
// (../share/valskarn/assets from its folder by default; a build tree links that place to the
// sources' assets).
std::filesystem::path DefaultAssetsDir();

}  // namespace valskarn::engine
