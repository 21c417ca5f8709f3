/*
 * Ties the engine's labels to a localisation package: label lookups are answered from the package,
 * and a change of language triggers a refresh.
 */
#include "app/screens/LabelConnection.hpp"

namespace valskarn::app {

LabelConnection::LabelConnection(engine::Engine& engine,
                                 std::shared_ptr<LocalisationPackage> package)
    : engine_(engine), package_(std::move(package)) {
    LocalisationPackage* source = package_.get();
    engine_.SetLabelSource([source](const std::string& scene, const std::string& key) {
        return source->Label(scene, key);
    });
    listener_ =
        package_->OnSelectedLocaleChanged([this](const Locale&) { engine_.RefreshLabels(); });
}

LabelConnection::~LabelConnection() {
    // The listener captures this and the source a raw pointer, so both are withdrawn before
    // package_ is released.
    package_->RemoveListener(listener_);
    engine_.SetLabelSource({});
}

}  // namespace valskarn::app
