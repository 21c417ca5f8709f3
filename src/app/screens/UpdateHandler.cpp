/*
 * Checks for a newer version when the screen opens, shows or hides the popup accordingly, and
 * opens the platform's store page on request. Links pass through OpenLink, which refuses addresses
 * that IsOpenableLink rejects.
 */
#include "app/screens/UpdateHandler.hpp"

#include "app/Links.hpp"
#include "app/StoreUrl.hpp"
#include "app/UpdateOperations.hpp"

namespace valskarn::app {

void OpenLink(engine::DeviceServices& services, LogManager& log, const std::string& url) {
    if (!IsOpenableLink(url)) {
        log.LogError("Not opening \"" + url + "\": not a web or store address");
        return;
    }
    services.OpenUrl(url);
}

void UpdateHandler::Start() {
    UpdatePopup = &Get("UpdatePopup");
    updateOkayButton = &Get("updateOkayButton");
    updateOkayButton->AddOnClick([this] { okayHandler(); });
    StoreUrl::Instance(Device());
    auto check = UpdateOperations::Instance(Device())->IsUpdateAvailable(
        std::string(Services().PlatformName()));
    ContinueOnMainThread(check, [this](Task<bool> done) {
        // A failed check leaves the popup in the state the scene gave it; a successful one also
        // hides it when the answer is false.
        if (done.IsSucceeded()) {
            UpdatePopup->SetActive(done.Result());
        }
    });
}

void UpdateHandler::okayHandler() {
    // The links are read at the press, not at Start. Platforms other than iPhone get the Play
    // Store address.
    auto links = StoreUrl::Instance(Device());
    OpenLink(Services(), Log(),
             Services().Platform() == engine::RuntimePlatform::IPhonePlayer
                 ? links->appleStoreUrl()
                 : links->playStoreUrl());
}

void StoreUrlHandler::Start() {
    StoreUrl::Instance(Device())->UpdateUrls();  // its outcome is logged where it matters
}

}  // namespace valskarn::app
