/*
 * Carries out the engine's requests to the device with Qt's desktop facilities: opening addresses,
 * sharing through the clipboard, saving a picture of the window and quitting. It reaches the
 * window, the device and the notice line through the backend it refers to, which must outlive its
 * use. Share and SavePicture finish their work before returning, so their tasks are already
 * completed, and both confirm with a notice in the player's language.
 */
#include "frontend/QtDeviceServices.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <stdexcept>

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

// The languages stand in the same order as in Copied, and each text needs its {0}, which
// SavePicture replaces with the path.
constexpr app::LocalisedTexts PictureSaved = {
    "Picture saved: {0}",         "Image enregistrée : {0}", "Immagine salvata: {0}",
    "Imagen guardada: {0}",       "Bild gespeichert: {0}",   "사진 저장됨: {0}",
    "Изображение сохранено: {0}", "تم حفظ الصورة: {0}"};

// A file name the picture's name cannot steer out of the pictures folder.
QString SafeFileName(const std::string& name) {
    // Only ASCII letters, digits, '-' and '_' survive; each other UTF-16 unit becomes '_'. "../my
    // pic" gives "___my_pic.png", and an empty name gives "valskarn.png".
    QString safe;
    for (const QChar c : QString::fromStdString(name)) {
        safe += (c.isLetterOrNumber() && c.unicode() < 0x80) || c == '-' || c == '_' ? c : '_';
    }
    return (safe.isEmpty() ? QStringLiteral("valskarn") : safe) + QStringLiteral(".png");
}

std::string LanguageOf(DeviceContext& device) {
    // A notice is worth showing even when the preferences cannot be read, so a failure here falls
    // back to English instead of failing the share or the save.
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
    // Only web and app store addresses pass. An address without a scheme, such as "example.com",
    // is refused as well, because its scheme is empty.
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

// Failures come back as failed tasks, not as exceptions thrown at the caller.
Task<std::string> QtDeviceServices::SavePicture(std::string name) {
    auto* window = backend_.Window();
    if (window == nullptr) {
        return Task<std::string>::FromError(std::runtime_error("There is no window to picture"));
    }
    auto folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    const QString path = QDir(folder).filePath(SafeFileName(name));
    // The folder is created first, and the window is grabbed only if that worked. The notice is
    // shown afterwards, so it does not appear in its own picture.
    if (!QDir().mkpath(folder) || !window->grabWindow().save(path, "PNG")) {
        return Task<std::string>::FromError(
            std::runtime_error("The picture could not be saved to " + path.toStdString()));
    }
    auto notice = QString::fromStdString(
        app::Localised(LanguageOf(backend_.GetEngine().Device()), PictureSaved));
    backend_.ShowNotice(notice.replace(QStringLiteral("{0}"), QDir::toNativeSeparators(path)));
    return MakeCompletedTask(path.toStdString());
}

void QtDeviceServices::Quit() {
    // A zero timer quits from the event loop, after the code that asked for it has returned.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

}  // namespace valskarn::frontend
