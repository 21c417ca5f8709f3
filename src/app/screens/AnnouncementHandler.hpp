#pragma once
// The announcement ticker: one line under the language drop-down that scrolls the operators'
// announcement from right to left without end, in the player's language. The announcement is
// read once each time the screen opens.
//
// Elements of the screen: the scroll view "AnnouncementScrollRect" holding the text element
// "AnnouncementText" (the scrolled content), and the language drop-down "LanguageDropdown".

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Announcement.hpp"
#include "app/AnnouncementOperations.hpp"
#include "app/Localisation.hpp"
#include "engine/Controller.hpp"

namespace valskarn::app {

// The width a line of text takes at a font size, in layout units.
using TextWidthMeasure = std::function<double(const std::string& text, double fontSize)>;
// An estimate for when no renderer measures: Hangul and CJK glyphs are about as wide as the
// font is high, other scripts a little over half.
double EstimatedTextWidth(const std::string& text, double fontSize);

struct Vector2 {
    double x = 0;
    double y = 0;
};

class AnnouncementHandler : public engine::Controller {
public:
    static constexpr std::string_view ScrollRectName = "AnnouncementScrollRect";
    static constexpr std::string_view TextName = "AnnouncementText";
    static constexpr std::string_view DropdownName = "LanguageDropdown";
    // Where the text re-enters: this far right of its origin.
    static constexpr double ReentryOffset = -200;

    AnnouncementHandler(engine::Engine& engine, std::shared_ptr<LocalisationPackage> package,
                        std::shared_ptr<PrefsStore> prefs,
                        TextWidthMeasure measure = EstimatedTextWidth);

    void Start() override;
    void Update() override;

    void setAnnouncementText(const std::string& local);
    void OnLocalSelected(int index);

    float speed = 150;
    const std::string& SelectedLocal() const { return selectedLocal; }
    const std::string& ContentText() const { return contentText; }
    double Offset() const { return startPos.x; }
    // Whether this opening's read of the announcement has completed.
    bool AnnouncementRead() const { return announcementRead_; }

private:
    engine::Routine Open();

    std::shared_ptr<LocalisationPackage> package_;
    std::shared_ptr<PrefsStore> prefs_;
    TextWidthMeasure measure_;

    engine::Element* announcementScrollRect = nullptr;
    engine::Element* scrollContentText = nullptr;
    engine::Element* languageDropdown = nullptr;
    LogManager* logManager = nullptr;
    std::string selectedLocal = "en";
    Vector2 startPos;
    double maxWidth = 0;
    std::string contentText;
    std::optional<Announcement> announcement;
    bool announcementRead_ = false;
};

}  // namespace valskarn::app
