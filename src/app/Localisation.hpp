#pragma once
// The localisation package of a device: the available languages, the selected one, and the
// fixed labels of every scene in each language (assets/labels/<code>.json, an object per scene
// mapping label keys to texts). Whenever the selection changes it stores the selected code
// under "selected-locale" and saves the preferences, then tells its listeners.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/PrefsStore.hpp"
#include "core/DeviceContext.hpp"
#include "core/Task.hpp"

namespace valskarn::app {

struct Locale {
    std::string code;  // one of LanguageCodes
    std::string name;  // in its own language, for the drop-down
};

class LocalisationPackage {
public:
    using Listener = std::function<void(const Locale&)>;
    using ListenerId = std::uint64_t;

    // `systemLanguage` is the device's language code ("fr", "ko", ...), used when no choice is
    // stored; empty means English.
    LocalisationPackage(std::filesystem::path labelsDir, std::shared_ptr<PrefsStore> prefs,
                        std::string systemLanguage = SystemLanguage());

    // The device's language from the environment's locale settings (LC_ALL, LC_MESSAGES, LANG).
    static std::string SystemLanguage();

    static std::shared_ptr<LocalisationPackage> Instance(DeviceContext& device);
    static void Install(DeviceContext& device, std::shared_ptr<LocalisationPackage> package);

    // Reads the label tables and picks the starting language: the stored choice when it is
    // available, else the system language when available, else English. Never writes the
    // preference: starting up is not a choice.
    void Initialise();
    // Completes when Initialise has finished (faulted when a table could not be read).
    Task<void> InitializationOperation() const { return initialised_.GetTask(); }

    const std::vector<Locale>& AvailableLocales() const { return locales_; }
    const Locale& SelectedLocale() const;
    std::size_t SelectedIndex() const { return selected_; }
    // Selects a language of the list; an unknown code throws std::invalid_argument.
    void SetSelectedLocale(const std::string& code);

    // The label `key` of `scene` in the selected language, falling back to the English table.
    std::optional<std::string> Label(const std::string& scene, const std::string& key) const;

    ListenerId OnSelectedLocaleChanged(Listener listener);
    void RemoveListener(ListenerId id);

private:
    using Table =
        std::map<std::string, std::map<std::string, std::string>>;  // scene -> key -> text
    Table ReadTable(const std::string& code) const;
    std::optional<std::string> LabelIn(const std::string& code, const std::string& scene,
                                       const std::string& key) const;

    std::filesystem::path labelsDir_;
    std::shared_ptr<PrefsStore> prefs_;
    std::string systemLanguage_;
    std::vector<Locale> locales_;
    std::map<std::string, Table> tables_;
    std::size_t selected_ = 0;
    TaskCompletionSource<void> initialised_;
    std::map<ListenerId, Listener> listeners_;
    ListenerId nextListener_ = 1;
};

// The current language code of the screens: "selected-locale" as stored (empty when absent,
// "en" when it holds something other than a string).
std::string ReadLanguageCode(const PrefsStore& prefs);

}  // namespace valskarn::app
