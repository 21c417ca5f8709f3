#pragma once
// The scenes' fixed labels in the device's language.

#include <memory>

#include "app/Localisation.hpp"
#include "engine/Engine.hpp"

namespace valskarn::app {

// Fills the engine's labelled elements from the package, now and after every language change,
// for as long as the returned connection lives.
class LabelConnection {
public:
    LabelConnection(engine::Engine& engine, std::shared_ptr<LocalisationPackage> package);
    ~LabelConnection();
    LabelConnection(const LabelConnection&) = delete;
    LabelConnection& operator=(const LabelConnection&) = delete;

private:
    engine::Engine& engine_;
    std::shared_ptr<LocalisationPackage> package_;
    LocalisationPackage::ListenerId listener_;
};

}  // namespace valskarn::app
