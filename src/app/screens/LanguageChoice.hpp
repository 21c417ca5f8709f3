#pragma once
// The language drop-down's controller. Its entries follow the package's list of languages.

#include <memory>

#include "app/Localisation.hpp"
#include "engine/Controller.hpp"

namespace valskarn::app {

// Named as the screens' layouts know it.
class localisation : public engine::Controller {
public:
    static constexpr std::string_view DropdownName = "LanguageDropdown";

    localisation(engine::Engine& engine, std::shared_ptr<LocalisationPackage> package);

    void Start() override;
    void LocaleSelected(int index);

private:
    engine::Routine ShowSelectedLanguage();

    std::shared_ptr<LocalisationPackage> package_;
    engine::Element* dropdown = nullptr;
};

}  // namespace valskarn::app
