/*
 * Runs a text ticker whose wording follows the chosen language. Start looks up the elements and
 * launches Open, which waits for the localisation package, reads the language and asks for the
 * announcement. Its arrival and each valid drop-down choice both go through setAnnouncementText,
 * which stores the measured width in the element's frame. Update reads that width back as the
 * point where the scrolling wraps, so text and width must change together.
 */
#include "app/screens/AnnouncementHandler.hpp"

namespace valskarn::app {

namespace {

// Decodes one UTF-8 sequence; a broken byte counts as a character of its own.
char32_t NextCodePoint(const std::string& text, std::size_t& at) {
    // Needs at < text.size(). The lead byte gives the number of continuation bytes and the mask
    // for its own payload bits: EA B0 80 starts as 0xA, becomes 0x2B0, then 0xAC00. A byte that is
    // no continuation ends the loop unread and starts the next call.
    const auto lead = static_cast<unsigned char>(text[at++]);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
    while (extra-- > 0 && at < text.size() &&
           (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        point = (point << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    return point;
}

bool IsWideGlyph(char32_t point) {
    return (point >= 0x1100 && point <= 0x11FF) || (point >= 0x2E80 && point <= 0x9FFF) ||
           (point >= 0xAC00 && point <= 0xD7AF) || (point >= 0xF900 && point <= 0xFAFF) ||
           (point >= 0xFF00 && point <= 0xFF60);
}

}  // namespace

// With font size 20, "Hi" and one Hangul syllable give 11 + 11 + 20 = 42.
double EstimatedTextWidth(const std::string& text, double fontSize) {
    double width = 0;
    for (std::size_t at = 0; at < text.size();) {
        width += IsWideGlyph(NextCodePoint(text, at)) ? fontSize : fontSize * 0.55;
    }
    return width;
}

AnnouncementHandler::AnnouncementHandler(engine::Engine& engine,
                                         std::shared_ptr<LocalisationPackage> package,
                                         std::shared_ptr<PrefsStore> prefs,
                                         TextWidthMeasure measure)
    : Controller(engine),
      package_(std::move(package)),
      prefs_(std::move(prefs)),
      measure_(std::move(measure)) {}

void AnnouncementHandler::Start() {
    logManager = &Log();
    announcementScrollRect = &Get(ScrollRectName);
    scrollContentText = &announcementScrollRect->At(TextName);
    languageDropdown = &Get(DropdownName);
    StartRoutine(Open());
}

engine::Routine AnnouncementHandler::Open() {
    Task<void> ready = package_->InitializationOperation();
    if (!ready.IsCompleted()) {
        co_await engine::WaitForTask(ready);
    }

    const auto frame = scrollContentText->Frame();
    startPos = {frame.x, frame.y};
    // Zero width until a text has been measured.
    scrollContentText->SetFrame({frame.x, frame.y, 0, frame.height});

    try {
        // On failure selectedLocal keeps its earlier value, "en" at first.
        selectedLocal = ReadLanguageCode(*prefs_);
    } catch (const std::exception& error) {
        logManager->LogFormat("Reading the selected language failed: {0}", error.what());
    }

    languageDropdown->AddOnValueChanged([this](int index) { OnLocalSelected(index); });

    ContinueOnMainThread(AnnouncementOperations::Instance(Device())->GetAnnouncements(),
                         [this](Task<std::optional<Announcement>> done) {
                             // A failed read counts as no announcement and still sets
                             // announcementRead_. selectedLocal is read on completion, so a
                             // language picked during the wait is used.
                             announcement = done.IsSucceeded() ? done.Result() : std::nullopt;
                             announcementRead_ = true;
                             setAnnouncementText(selectedLocal);
                         });
}

void AnnouncementHandler::setAnnouncementText(const std::string& local) {
    if (!announcement) {
        contentText.clear();
    } else {
        bool usedDefault = false;
        contentText = AnnouncementTextFor(*announcement, local, &usedDefault);
        if (usedDefault) {
            logManager->LogFormat("No announcement text for \"{0}\"; showing the default", local);
        }
    }
    scrollContentText->SetText(contentText);
    auto frame = scrollContentText->Frame();
    frame.width = measure_(contentText, scrollContentText->FontSize());
    scrollContentText->SetFrame(frame);
}

void AnnouncementHandler::OnLocalSelected(int index) {
    const auto& locales = package_->AvailableLocales();
    if (index < 0 || static_cast<std::size_t>(index) >= locales.size()) {
        return;
    }
    selectedLocal = locales[static_cast<std::size_t>(index)].code;
    setAnnouncementText(selectedLocal);
}

void AnnouncementHandler::Update() {
    if (scrollContentText == nullptr) {
        return;
    }
    // The offset grows to the left, hence the negated x. At speed 150 and 1/60 s it grows by 2.5:
    // with width 300, 298 becomes 300.5, wraps to -200 and puts the text at x = 200.
    auto frame = scrollContentText->Frame();
    maxWidth = frame.width;
    double offset = startPos.x + speed * DeltaTime();
    if (offset >= maxWidth) {
        offset = ReentryOffset;
    }
    startPos.x = offset;
    frame.x = -offset;
    frame.y = -startPos.y;
    scrollContentText->SetFrame(frame);
}

}  // namespace valskarn::app
