#pragma once
// The Qt Quick backend: runs the engine's frames from a timer and draws the current scene's
// element tree with one generic QML delegate per element kind.

#include <QElapsedTimer>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <map>
#include <memory>

#include "core/DeviceContext.hpp"
#include "engine/Engine.hpp"
#include "frontend/ElementObject.hpp"

class QQuickWindow;
class QMediaPlayer;
class QAudioOutput;

namespace valskarn::frontend {

class QtDeviceServices;

class QtBackend : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* root READ root NOTIFY rootChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool consoleOpen READ consoleOpen NOTIFY consoleChanged)
    Q_PROPERTY(QString consoleText READ consoleText NOTIFY consoleChanged)
    Q_PROPERTY(double designWidth READ designWidth CONSTANT)
    Q_PROPERTY(double designHeight READ designHeight CONSTANT)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY rightToLeftChanged)

public:
    QtBackend(DeviceContext& device, std::filesystem::path assets, QObject* parent = nullptr);
    ~QtBackend() override;

    engine::Engine& GetEngine() { return *engine_; }

    // Creates the window; throws when the QML cannot be loaded.
    void Show();
    QQuickWindow* Window() const;
    // Frames from a timer at about 60 per second, with the measured frame time.
    void StartFrames();
    // One frame with a chosen frame time, then a redraw: for tests and tools.
    void StepFrame(double frameTime);
    // Brings the QML objects up to date with the element tree.
    void Sync();

    QObject* root() const { return root_; }
    QString notice() const { return notice_; }
    double designWidth() const;
    double designHeight() const;

    // Mirrors the layout for a right-to-left language.
    void SetRightToLeft(bool rightToLeft);
    bool rightToLeft() const { return rightToLeft_; }

    Q_INVOKABLE void setBackKeyHeld(bool held);
    // The in-game log console: its toggle key (the screen may have turned it off).
    Q_INVOKABLE void consoleToggleKey();
    bool consoleOpen() const { return consoleOpen_; }
    QString consoleText() const { return consoleText_; }
    bool BackKeyHeld() const { return backKeyHeld_; }
    // Shows a short message over the scene for a few seconds.
    void ShowNotice(const QString& text);

signals:
    void rootChanged();
    void noticeChanged();
    void rightToLeftChanged();
    void consoleChanged();

private:
    ElementObject* ObjectFor(engine::Element& element,
                             std::map<engine::Element::Id, ElementObject*>& kept);
    QUrl PictureUrl(const std::string& name);
    void SyncAudio(engine::Scene& scene);
    void SyncConsole();

    DeviceContext& device_;
    std::filesystem::path assets_;
    std::shared_ptr<QtDeviceServices> services_;
    std::unique_ptr<engine::Engine> engine_;
    std::unique_ptr<QQmlApplicationEngine> qml_;
    QTimer frameTimer_;
    QTimer noticeTimer_;
    QElapsedTimer clock_;

    const engine::Scene* shownScene_ = nullptr;
    std::map<engine::Element::Id, ElementObject*> objects_;
    ElementObject* root_ = nullptr;
    QString notice_;
    bool consoleOpen_ = false;
    QString consoleText_;
    bool backKeyHeld_ = false;
    bool rightToLeft_ = false;
    bool audioChecked_ = false;
    bool audioAvailable_ = false;

    struct Player {
        std::unique_ptr<QAudioOutput> output;
        std::unique_ptr<QMediaPlayer> player;
    };
    // One player per clip: a clip that the next scene plays too keeps playing across the load.
    std::map<std::string, Player> players_;
};

}  // namespace valskarn::frontend
