#include "app/screens/LanguageChoice.hpp"

namespace valskarn::app {

localisation::localisation(engine::Engine& engine, std::shared_ptr<LocalisationPackage> package)
    : Controller(engine), package_(std::move(package)) {}

void localisation::Start() {
    dropdown = &Get(DropdownName);
    StartRoutine(ShowSelectedLanguage());
}

engine::Routine localisation::ShowSelectedLanguage() {
    Task<void> ready = package_->InitializationOperation();
    if (!ready.IsCompleted()) {
        co_await engine::WaitForTask(ready);
    }
    ready.Result();  // a package that failed to start leaves the drop-down unbound (logged)

    std::vector<std::string> names;
    for (const auto& locale : package_->AvailableLocales()) {
        names.push_back(locale.name);
    }
    dropdown->SetOptions(std::move(names));
    // The initial value is set before the handler is bound, so it never counts as a choice.
    dropdown->SetValueWithoutNotify(static_cast<int>(package_->SelectedIndex()));
    dropdown->AddOnValueChanged([this](int index) { LocaleSelected(index); });
}

void localisation::LocaleSelected(int index) {
    const auto& locales = package_->AvailableLocales();
    if (index < 0 || static_cast<std::size_t>(index) >= locales.size()) {
        return;
    }
    try {
        package_->SetSelectedLocale(locales[static_cast<std::size_t>(index)].code);
    } catch (...) {
        // The drop-down goes back to the language still in force.
        dropdown->SetValueWithoutNotify(static_cast<int>(package_->SelectedIndex()));
        throw;
    }
}

}  // namespace valskarn::app
