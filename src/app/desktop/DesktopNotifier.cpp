/*
 * Shows system notifications by calling the Notify method of the desktop's notification service on
 * the D-Bus session bus. The factory checks once that the bus is connected; after that, Show makes
 * one call per notification, waits for the answer and turns an error reply into an exception.
 */
#include "app/desktop/DesktopNotifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <stdexcept>

namespace valskarn::app {

namespace {

constexpr const char* Service = "org.freedesktop.Notifications";
constexpr const char* Path = "/org/freedesktop/Notifications";
constexpr const char* Interface = "org.freedesktop.Notifications";
// Milliseconds; -1 lets the desktop choose how long the notification stays.
constexpr int DesktopDefaultTimeout = -1;

class DesktopNotifier : public SystemNotifier {
public:
    explicit DesktopNotifier(std::string appName) : appName_(std::move(appName)) {}

    void Show(const std::string& title, const std::string& body) override {
        auto call = QDBusMessage::createMethodCall(Service, Path, Interface, "Notify");
        // Qt derives the D-Bus type of each argument from its C++ type, so order and types must
        // match Notify's signature: the cast makes the 0 an unsigned id, meaning that no earlier
        // notification is replaced.
        call << QString::fromStdString(appName_) << static_cast<unsigned int>(0)
             << QString("valskarn") << QString::fromStdString(title) << QString::fromStdString(body)
             << QStringList() << QVariantMap() << DesktopDefaultTimeout;
        const auto reply = QDBusConnection::sessionBus().call(call);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            throw std::runtime_error("The desktop refused the notification: " +
                                     reply.errorMessage().toStdString());
        }
    }

private:
    std::string appName_;
};

}  // namespace

std::shared_ptr<SystemNotifier> MakeDesktopNotifier(std::string appName) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        return nullptr;
    }
    return std::make_shared<DesktopNotifier>(std::move(appName));
}

}  // namespace valskarn::app
