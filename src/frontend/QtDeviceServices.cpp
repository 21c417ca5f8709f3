#include "frontend/QtDeviceServices.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>

#include "app/Localisation.hpp"
#include "app/Localised.hpp"
#include "app/PrefsStore.hpp"
#include "frontend/QtBackend.hpp"

namespace valskarn::frontend {

namespace {

// A desktop has no share sheet: what would be shared goes to the clipboard, and the player is
// told so in the language of the screens.
constexpr app::LocalisedTexts Copied = {
    "Copied: paste it to your friends",       "Copié : collez-le pour vos amis",
    "Copiato: incollalo per i tuoi amici",    "Copiado: pégalo para tus amigos",
    "Kopiert: füge es für deine Freunde ein", "복사됨: 친구에게 붙여 넣으세요",
    "Скопировано: вставьте для друзей",       "تم النسخ: ألصقه لأصدقائك"};

std::string LanguageOf(DeviceContext& device) {
    try {
        return app::ReadLanguageCode(*app::PrefsStore::Instance(device));
    } catch (const std::exception&) {
        return "en";
    }
}

}  // namespace

engine::RuntimePlatform QtDeviceServices::Platform() const {
#if defined(Q_OS_ANDROID)
    return engine::RuntimePlatform::Android;
#elif defined(Q_OS_IOS)
    return engine::RuntimePlatform::IPhonePlayer;
#elif defined(Q_OS_WIN)
    return engine::RuntimePlatform::WindowsPlayer;
#elif defined(Q_OS_MACOS)
    return engine::RuntimePlatform::OSXPlayer;
#else
    return engine::RuntimePlatform::LinuxPlayer;
#endif
}

bool QtDeviceServices::BackKeyHeld() const {
    return backend_.BackKeyHeld();
}

void QtDeviceServices::SetSleepTimeout(engine::SleepTimeout timeout) {
    // Desktops keep their own power settings; a phone build applies this to its window.
    sleep_ = timeout;
}

void QtDeviceServices::OpenUrl(const std::string& url) {
    QUrl target(QString::fromStdString(url));
    if (!target.isValid() || (target.scheme() != "https" && target.scheme() != "http" &&
                              target.scheme() != "market" && target.scheme() != "itms-apps")) {
        backend_.GetEngine().Device().Log().LogError("Refused to open the address " + url);
        return;
    }
    QDesktopServices::openUrl(target);
}

Task<engine::ShareResult> QtDeviceServices::Share(std::string subject, std::string text) {
    QString shared = QString::fromStdString(subject) + "\n\n" + QString::fromStdString(text);
    QGuiApplication::clipboard()->setText(shared);
    const std::string copied = app::Localised(LanguageOf(backend_.GetEngine().Device()), Copied);
    backend_.ShowNotice(QString::fromStdString(copied));
    return MakeCompletedTask(engine::ShareResult::Shared);
}

void QtDeviceServices::Quit() {
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

}  // namespace valskarn::frontend
