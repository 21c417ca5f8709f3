/*
 * Loads one label table per language from JSON files, looks labels up by scene and key, and keeps
 * the chosen language in the device preferences. A package is constructed and then initialised,
 * which fills the locale list and the tables together and picks the selected index that later
 * lookups use. Install puts a package into a slot on the device context, and Instance hands it out
 * from there. A change of language is stored first and then told to the listeners.
 */
#include "app/Localisation.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json.hpp>

#include "app/Localised.hpp"

namespace valskarn::app {

namespace json = boost::json;

namespace {

// The type under which the device context keeps the package; as it is local to this file, other
// code has to go through Install and Instance.
struct PackageSlot {
    std::shared_ptr<LocalisationPackage> package;
};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot read the label table " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

LocalisationPackage::LocalisationPackage(std::filesystem::path labelsDir,
                                         std::shared_ptr<PrefsStore> prefs,
                                         std::string systemLanguage)
    : labelsDir_(std::move(labelsDir)),
      prefs_(std::move(prefs)),
      systemLanguage_(std::move(systemLanguage)) {
    if (!prefs_) {
        throw std::invalid_argument("The localisation package needs the device preferences");
    }
}

// The first variable that is not empty decides alone: LC_ALL=de_DE.UTF-8 is cut to "de", and if
// IsLanguageCode rejects that, the result is empty and LANG is not consulted.
std::string LocalisationPackage::SystemLanguage() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value) {
            std::string code(value,
                             std::min<std::size_t>(2, std::char_traits<char>::length(value)));
            return IsLanguageCode(code) ? code : std::string();
        }
    }
    return {};
}

std::shared_ptr<LocalisationPackage> LocalisationPackage::Instance(DeviceContext& device) {
    auto slot = device.Get<PackageSlot>();
    if (!slot || !slot->package) {
        throw std::logic_error("No localisation package is installed on device " + device.Name());
    }
    return slot->package;
}

void LocalisationPackage::Install(DeviceContext& device,
                                  std::shared_ptr<LocalisationPackage> package) {
    device.Set(std::make_shared<PackageSlot>(PackageSlot{std::move(package)}));
}

// Throws when "scenes" or a scene is not an object or a text is not a string, so one malformed
// file makes the whole of Initialise fail.
LocalisationPackage::Table LocalisationPackage::ReadTable(const std::string& code) const {
    auto path = labelsDir_ / (code + ".json");
    json::value document = json::parse(ReadFile(path));
    Table table;
    for (const auto& [scene, labels] : document.at("scenes").as_object()) {
        auto& entries = table[std::string(scene)];
        for (const auto& [key, text] : labels.as_object()) {
            entries.emplace(std::string(key), std::string(text.as_string()));
        }
    }
    return table;
}

void LocalisationPackage::Initialise() {
    // Once loading has completed, a further call must not append the locales a second time.
    if (initialised_.GetTask().IsCompleted()) {
        return;
    }
    try {
        for (auto code : LanguageCodes) {
            auto path = labelsDir_ / (std::string(code) + ".json");
            // A language without a file is left out, so positions in locales_ can differ from
            // those in LanguageCodes.
            if (!std::filesystem::exists(path)) {
                continue;
            }
            json::value document = json::parse(ReadFile(path));
            locales_.push_back(
                {std::string(code), std::string(document.at("language").as_string())});
            tables_.emplace(std::string(code), ReadTable(std::string(code)));
        }
        // English must be at index 0, because that is the last resort for the selection below;
        // this relies on LanguageCodes listing it first.
        if (locales_.empty() || locales_.front().code != "en") {
            throw std::runtime_error("The English label table is missing from " +
                                     labelsDir_.string());
        }
        auto indexOf = [&](const std::string& code) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < locales_.size(); ++i) {
                if (locales_[i].code == code) {
                    return i;
                }
            }
            return std::nullopt;
        };
        std::string stored;
        try {
            stored = prefs_->GetString(PrefKeys::SelectedLocale);
        } catch (const std::exception&) {
            stored.clear();  // a stored value of the wrong type counts as no choice
        }
        // The stored choice wins, then the system language, then English: if the stored code has
        // no table and the system language sits at index 2, the result is 2.
        selected_ = indexOf(stored).value_or(indexOf(systemLanguage_).value_or(0));
        initialised_.TrySetResult();
    } catch (...) {
        // Both are emptied so that a failed load leaves nothing half filled: SelectedLocale then
        // throws and Label gives none. The error reaches those waiting on the task as well as the
        // caller.
        locales_.clear();
        tables_.clear();
        initialised_.TrySetException(std::current_exception());
        throw;
    }
}

const Locale& LocalisationPackage::SelectedLocale() const {
    if (locales_.empty()) {
        throw std::logic_error("The localisation package is not initialised");
    }
    return locales_[selected_];
}

// Choosing the current language again neither saves nor notifies. A code without a loaded table
// throws, as does any code before Initialise.
void LocalisationPackage::SetSelectedLocale(const std::string& code) {
    for (std::size_t i = 0; i < locales_.size(); ++i) {
        if (locales_[i].code != code) {
            continue;
        }
        if (i == selected_) {
            return;
        }
        // The choice counts only once it is stored: a failed save changes nothing.
        prefs_->SetStringAndSave(PrefKeys::SelectedLocale, code);
        selected_ = i;
        auto listeners = listeners_;  // a listener may remove itself
        // A listener removed by another during this round is still called, as the copy holds it.
        // The locale is looked up for each call, so if one listener switches the language again,
        // those after it get the newer one.
        for (auto& [id, listener] : listeners) {
            listener(locales_[selected_]);
        }
        return;
    }
    throw std::invalid_argument("No such language: \"" + code + "\"");
}

std::optional<std::string> LocalisationPackage::LabelIn(const std::string& code,
                                                        const std::string& scene,
                                                        const std::string& key) const {
    auto table = tables_.find(code);
    if (table == tables_.end()) {
        return std::nullopt;
    }
    auto labels = table->second.find(scene);
    if (labels == table->second.end()) {
        return std::nullopt;
    }
    auto text = labels->second.find(key);
    if (text == labels->second.end()) {
        return std::nullopt;
    }
    return text->second;
}

// The fallback works label by label: a key absent from the selected table comes out in English
// while its neighbours stay translated. None means that English lacks it too, or that nothing is
// loaded.
std::optional<std::string> LocalisationPackage::Label(const std::string& scene,
                                                      const std::string& key) const {
    if (locales_.empty()) {
        return std::nullopt;
    }
    if (auto text = LabelIn(locales_[selected_].code, scene, key)) {
        return text;
    }
    return LabelIn("en", scene, key);
}

LocalisationPackage::ListenerId LocalisationPackage::OnSelectedLocaleChanged(Listener listener) {
    // Ids are counted upwards, so a removed listener's id is not handed out again here.
    ListenerId id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void LocalisationPackage::RemoveListener(ListenerId id) {
    listeners_.erase(id);
}

// Reads the preferences directly, so it needs no installed or initialised package; the code it
// returns is not checked against the loaded tables.
std::string ReadLanguageCode(const PrefsStore& prefs) {
    try {
        return prefs.GetString(PrefKeys::SelectedLocale);
    } catch (const std::runtime_error&) {
        // A value of another type (a hand-edited or older file) is no language: English.
        return "en";
    }
}

}  // namespace valskarn::app
