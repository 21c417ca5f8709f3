// Every text a player must read stands out from what lies behind it by at least 4.5 : 1: the
// theme's own pairs, every text of every scene against the panel, picture or ground under it,
// and the colours the screens' code paints at run time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chat/panel/ChatHandler.hpp"
#include "chat/panel/SenderSide.hpp"
#include "engine/Layout.hpp"
#include "screens/CanvasStartGame.hpp"
#include "screens/MatchMakingHandler.hpp"

namespace valskarn::testing {
namespace {

namespace fs = std::filesystem;
using engine::Color;
using engine::Element;
using engine::ElementKind;

constexpr double Least = 4.5;

double Linear(std::uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double Luminance(Color c) {
    return 0.2126 * Linear(c.r) + 0.7152 * Linear(c.g) + 0.0722 * Linear(c.b);
}
double Contrast(Color a, Color b) {
    // The list form returns values: the two-argument form would hand back references to the
    // temporaries, gone by the next line.
    const auto [dark, light] = std::minmax({Luminance(a), Luminance(b)});
    return (light + 0.05) / (dark + 0.05);
}
// `top` drawn with its alpha over an opaque `below`.
Color Over(Color top, Color below) {
    const double a = top.a / 255.0;
    auto mix = [a](std::uint8_t t, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(t * a + b * (1 - a)));
    };
    return {mix(top.r, below.r), mix(top.g, below.g), mix(top.b, below.b), 255};
}
Color Hex(const std::string& six) {
    auto at = [&](int i) {
        return static_cast<std::uint8_t>(std::stoi(six.substr(i, 2), nullptr, 16));
    };
    return {at(0), at(2), at(4), 255};
}
std::string Describe(Color c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ")";
}
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lightest colour a picture paints: the worst case under light text. None for a picture
// without flat colours (or none at all).
std::optional<Color> PictureBackdrop(const fs::path& assets, const std::string& picture) {
    const std::string svg = ReadFile(assets / "pictures" / (picture + ".svg"));
    static const std::regex colour(R"re((?:fill|stop-color)="#([0-9a-fA-F]{6})")re");
    std::optional<Color> lightest;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), colour);
         it != std::sregex_iterator(); ++it) {
        const Color c = Hex((*it)[1]);
        if (!lightest || Luminance(c) > Luminance(*lightest)) {
            lightest = c;
        }
    }
    return lightest;
}

// The colour an element paints over `below`; `below` itself when it paints none.
Color Paints(const fs::path& assets, const Element& e, Color below) {
    if (e.Kind() != ElementKind::Image && e.Kind() != ElementKind::Button) {
        return below;
    }
    if (e.Picture().empty()) {
        return e.Tint().a > 0 ? Over(e.Tint(), below) : below;
    }
    return e.Picture() == "clear" ? below : PictureBackdrop(assets, e.Picture()).value_or(below);
}

struct Failure {
    std::string path;
    Color text;
    Color behind;
    double ratio;
};

class Walk {
public:
    Walk(fs::path assets, Color fieldColour) : assets_(std::move(assets)), field_(fieldColour) {}

    void Visit(const Element& e, Color behind, const std::string& parentPath) {
        const std::string path = parentPath + "/" + e.Name();
        const Color here = Paints(assets_, e, behind);
        const bool hasWords =
            !e.Text().empty() || !e.LabelKey().empty() || e.Kind() == ElementKind::Text;
        if (e.Kind() == ElementKind::InputField) {
            Check(path, e.TextColor(), field_);
            if (!e.Placeholder().empty()) {
                Check(path + " (placeholder)", Over(e.PlaceholderColor(), field_), field_);
            }
        } else if (hasWords && (e.Kind() == ElementKind::Text || e.Kind() == ElementKind::Button)) {
            Check(path, Over(e.TextColor(), here), here);
        }
        // A child whose middle lies outside its parent (a seat's name under its medallion) sits
        // on what is behind the parent. A picture filling most of its parent is the backdrop of
        // the siblings drawn after it.
        const auto p = e.Frame();
        Color backdrop = here;
        for (const auto& child : e.Children()) {
            const auto f = child->Frame();
            const double midX = f.x + f.width / 2;
            const double midY = f.y + f.height / 2;
            const bool inside = p.width <= 0 || p.height <= 0 ||
                                (midX >= 0 && midX <= p.width && midY >= 0 && midY <= p.height);
            Visit(*child, inside ? backdrop : behind, path);
            if (child->Kind() == ElementKind::Image && f.width >= 0.9 * p.width &&
                f.height >= 0.9 * p.height) {
                backdrop = Paints(assets_, *child, backdrop);
            }
        }
    }
    void Check(const std::string& path, Color text, Color behind) {
        const double ratio = Contrast(text, behind);
        if (ratio < Least) {
            failures.push_back({path, text, behind, ratio});
        }
    }
    std::vector<Failure> failures;

private:
    fs::path assets_;
    Color field_;
};

std::string Report(const std::vector<Failure>& failures) {
    std::string out;
    for (const auto& f : failures) {
        out += "\n  " + f.path + ": " + Describe(f.text) + " on " + Describe(f.behind) + " is " +
               std::to_string(f.ratio).substr(0, 4) + " : 1";
    }
    return out;
}

// The theme's colours by name, as the QML delegates read them.
std::map<std::string, Color> ThemeColours() {
    const std::string js = ReadFile(fs::path(VALSKARN_SOURCE_DIR) / "src/frontend/qml/Theme.js");
    static const std::regex entry(R"re(var (\w+) = "#([0-9a-fA-F]{6})")re");
    std::map<std::string, Color> colours;
    for (auto it = std::sregex_iterator(js.begin(), js.end(), entry); it != std::sregex_iterator();
         ++it) {
        colours[(*it)[1]] = Hex((*it)[2]);
    }
    return colours;
}

TEST(ContrastTest, TheThemesTextColoursReadOnEveryGroundItDraws) {
    auto theme = ThemeColours();
    ASSERT_TRUE(theme.contains("text") && theme.contains("field")) << "Theme.js was not read";
    for (const char* text : {"text", "secondary", "gold", "focusRing"}) {
        for (const char* ground : {"ground", "groundTop", "panel", "field"}) {
            SCOPED_TRACE(std::string(text) + " on " + ground);
            EXPECT_GE(Contrast(theme.at(text), theme.at(ground)), Least);
        }
    }
}

TEST(ContrastTest, EveryTextOfEveryScreenReadsOnWhatLiesBehindIt) {
    const auto assets = engine::DefaultAssetsDir();
    const auto theme = ThemeColours();
    ASSERT_TRUE(theme.contains("field"));
    // The ground's lighter end: the worst case for the light texts on it.
    const Color ground = theme.at("groundTop");
    for (const char* scene : {"Splash", "GameCreate", "MatchMaking", "GamePlay"}) {
        SCOPED_TRACE(scene);
        Walk walk(assets, theme.at("field"));
        walk.Visit(*engine::LoadSceneLayout(assets, scene), ground, scene);
        EXPECT_TRUE(walk.failures.empty()) << Report(walk.failures);
    }
}

TEST(ContrastTest, TheColoursTheScreensPaintAtRunTimeReadOnTheirBackdrop) {
    const auto assets = engine::DefaultAssetsDir();
    const Color row = PictureBackdrop(assets, "row").value();
    const Color groundTop = ThemeColours().at("groundTop");
    const Color plainName = {236, 220, 180, 255};
    struct Case {
        const char* what;
        Color text;
        Color behind;
    };
    using List = screens::MatchMakingHandler;
    using Chat = chat::ChatHandler;
    const std::vector<Case> cases = {
        {"list: ready", List::ReadyColor, row},
        {"list: in game", List::InGameColor, row},
        {"list: finished", List::FinishedColor, row},
        {"home: room id error", screens::CanvasStartGame::RoomIdErrorColor, groundTop},
        {"chat: good name, others' bubble", chat::GoodSideName, Chat::OtherBubble},
        {"chat: evil name, others' bubble", chat::EvilSideName, Chat::OtherBubble},
        {"chat: good name, own bubble", chat::GoodSideName, Chat::OwnBubble},
        {"chat: evil name, own bubble", chat::EvilSideName, Chat::OwnBubble},
        {"chat: plain name, own bubble", plainName, Chat::OwnBubble},
        {"chat: message, own bubble", Color::White(), Chat::OwnBubble},
    };
    for (const auto& c : cases) {
        EXPECT_GE(Contrast(c.text, c.behind), Least)
            << c.what << ": " << Describe(c.text) << " on " << Describe(c.behind);
    }
}

TEST(ContrastTest, TheMeasureItselfMatchesKnownPairs) {
    EXPECT_NEAR(Contrast(Color::White(), Color::Black()), 21.0, 1e-9);
    EXPECT_NEAR(Contrast({119, 119, 119, 255}, Color::White()), 4.48, 0.01);
    EXPECT_EQ(Over({255, 255, 255, 128}, Color::Black()), (Color{128, 128, 128, 255}));
}

}  // namespace
}  // namespace valskarn::testing
