/*
 * Answers the engine's device requests through Qt, and through the QtBackend it refers to for the
 * back key, the log and on-screen notices. The platform is fixed at compile time. The backend owns
 * this object and must outlive its use.
 */
#include "frontend/QtDeviceServices.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>

#include "frontend/QtBackend.hpp"

namespace valskarn::frontend {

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
    backend_.ShowNotice(QObject::tr("Copied to the clipboard"));
    // The task is already complete when returned, as copying needs no answer from the player.
    return MakeCompletedTask(engine::ShareResult::Shared);
}

void QtDeviceServices::Quit() {
    // The zero timer lets the calling handler finish before the event loop is told to quit.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

}  // namespace valskarn::frontend
