/*
 * Steps the engine from a timer and mirrors the current scene's element tree as objects that QML
 * can read. Each tick passes the measured, capped time to the engine and calls Sync, which reuses,
 * creates or drops objects by element id, then brings the music and the console text into line.
 * QML reads the results through properties, and signals tell it when to read again. Show has to
 * run before there is a window, and the timer ticks only after StartFrames.
 */
#include "frontend/QtBackend.hpp"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStringList>
#include <algorithm>
#include <stdexcept>

#include "engine/Layout.hpp"
#include "frontend/QtDeviceServices.hpp"
#include "frontend/TintedPictures.hpp"

namespace valskarn::frontend {

namespace {
constexpr int FrameIntervalMs = 16;
constexpr double LongestFrame = 0.1;  // after a stall, time resumes instead of leaping
constexpr int NoticeMs = 3000;
}  // namespace

// The services get this object while it is still under construction, which works because their
// constructor only stores the reference. The engine is built from services_ and assets_, so the
// class must keep declaring both before engine_.
QtBackend::QtBackend(DeviceContext& device, std::filesystem::path assets, QObject* parent)
    : QObject(parent),
      device_(device),
      assets_(std::move(assets)),
      services_(std::make_shared<QtDeviceServices>(*this)),
      engine_(std::make_unique<engine::Engine>(device, services_, assets_)) {
    frameTimer_.setInterval(FrameIntervalMs);
    connect(&frameTimer_, &QTimer::timeout, this, [this] {
        // restart() returns the milliseconds since the last tick and begins the next measurement.
        // 16 ms become 0.016 s; a stall of 2500 ms would be 2.5 s and is cut to 0.1 s.
        double elapsed = static_cast<double>(clock_.restart()) / 1000.0;
        StepFrame(std::min(elapsed, LongestFrame));
    });
    noticeTimer_.setSingleShot(true);
    connect(&noticeTimer_, &QTimer::timeout, this, [this] {
        notice_.clear();
        emit noticeChanged();
    });
}

QtBackend::~QtBackend() {
    frameTimer_.stop();
    qml_.reset();  // the QML items go before the objects they show
    root_ = nullptr;
    // These are deleted at once, unlike in Sync: the QML that showed them is already gone, and the
    // event loop may not run again to carry out a deleteLater.
    for (auto& [id, object] : objects_) {
        delete object;
    }
    objects_.clear();
    players_.clear();
    engine_.reset();
}

double QtBackend::designWidth() const {
    return engine::DesignWidth;
}
double QtBackend::designHeight() const {
    return engine::DesignHeight;
}

void QtBackend::Show() {
    qml_ = std::make_unique<QQmlApplicationEngine>();
    // The context property and the image provider must be in place before load, since the QML may
    // use both while its items are created. The QML engine takes ownership of the provider.
    qml_->rootContext()->setContextProperty("backend", this);
    qml_->addImageProvider(TintedPictures::ProviderName, new TintedPictures);
    qml_->load(QUrl("qrc:/valskarn/qml/Main.qml"));
    if (qml_->rootObjects().isEmpty()) {
        throw std::runtime_error("The app's QML could not be loaded");
    }
    Sync();
}

// Null before Show, after a failed load, or when the first root object is not a window; callers
// have to check.
QQuickWindow* QtBackend::Window() const {
    if (!qml_ || qml_->rootObjects().isEmpty()) {
        return nullptr;
    }
    return qobject_cast<QQuickWindow*>(qml_->rootObjects().first());
}

void QtBackend::StartFrames() {
    clock_.start();
    frameTimer_.start();
}

void QtBackend::StepFrame(double frameTime) {
    engine_->Step(frameTime);
    Sync();
}

QUrl QtBackend::PictureUrl(const std::string& name) {
    for (const char* extension : {".svg", ".png", ".jpg"}) {
        auto path = assets_ / "pictures" / (name + extension);
        if (std::filesystem::exists(path)) {
            return QUrl::fromLocalFile(QString::fromStdString(path.string()));
        }
    }
    return {};
}

// Moves the element's object from objects_ to `kept`, or creates one, then does the same for its
// children. Taking entries out is what lets Sync treat the remainder of objects_ as removed
// elements. An object found by id is refreshed in place, so QML keeps the same instance.
ElementObject* QtBackend::ObjectFor(engine::Element& element,
                                    std::map<engine::Element::Id, ElementObject*>& kept) {
    ElementObject* object = nullptr;
    if (auto found = objects_.find(element.GetId()); found != objects_.end()) {
        object = found->second;
        objects_.erase(found);
        object->Refresh(element);
    } else {
        object = new ElementObject(
            element, [this](const std::string& name) { return PictureUrl(name); },
            [this] { Sync(); },
            [this](const std::string& message) { device_.Log().LogError(message); });
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    }
    kept.emplace(element.GetId(), object);
    QList<QObject*> children;
    for (const auto& child : element.Children()) {
        children.push_back(ObjectFor(*child, kept));
    }
    object->SetChildObjects(std::move(children));
    return object;
}

void QtBackend::Sync() {
    engine::Scene* scene = engine_->CurrentScene();
    std::map<engine::Element::Id, ElementObject*> kept;
    ElementObject* newRoot = scene != nullptr ? ObjectFor(scene->Root(), kept) : nullptr;
    // Whatever was not seen this time has left the tree.
    for (auto& [id, object] : objects_) {
        object->Detach();
        // Deletion waits for the event loop: QML still holds the old root until rootChanged, and
        // Sync may have been called from a callback of one of these very objects.
        object->deleteLater();
    }
    objects_.swap(kept);
    if (newRoot != root_) {
        root_ = newRoot;
        emit rootChanged();
    }
    shownScene_ = scene;
    // Without a scene the players are left alone, so music goes on until the next scene decides.
    if (scene != nullptr) {
        SyncAudio(*scene);
    }
    SyncConsole();
}

void QtBackend::SyncConsole() {
    const auto& console = engine_->Console();
    const bool open = console.IsOpen();
    QString text;
    if (open) {
        QStringList lines;
        for (const auto& line : console.Lines()) {
            lines.push_back(QString::fromStdString(line));
        }
        text = lines.join('\n');
    }
    // This runs on every frame, so the signal is sent only on a real change. A closed console
    // counts as empty text, and new log lines then cause no updates.
    if (open != consoleOpen_ || text != consoleText_) {
        consoleOpen_ = open;
        consoleText_ = std::move(text);
        emit consoleChanged();
    }
}

void QtBackend::consoleToggleKey() {
    engine_->Console().OnToggleKey();
    SyncConsole();
}

void QtBackend::SyncAudio(engine::Scene& scene) {
    // Without an audio output the media backends fail (some by crashing): no music then.
    if (!audioChecked_) {
        audioChecked_ = true;
        audioAvailable_ = !QMediaDevices::defaultAudioOutput().isNull();
        if (!audioAvailable_) {
            device_.Log().Log("No audio output on this device: the music stays silent");
        }
    }
    if (!audioAvailable_) {
        return;
    }
    // Clips still wanted move from players_ to `still`, keyed by clip name, so two elements
    // playing the same clip share one player. A clip without a file gets no entry and is looked up
    // again at the next Sync.
    std::map<std::string, Player> still;
    scene.ForEach([&](engine::Element& element) {
        if (element.Kind() != engine::ElementKind::Audio || !element.IsPlaying() ||
            still.count(element.Clip()) != 0) {
            return;
        }
        auto found = players_.find(element.Clip());
        if (found != players_.end()) {
            still.emplace(found->first, std::move(found->second));
            return;
        }
        for (const char* extension : {".ogg", ".mp3", ".wav"}) {
            auto path = assets_ / "music" / (element.Clip() + extension);
            if (!std::filesystem::exists(path)) {
                continue;
            }
            Player player{std::make_unique<QAudioOutput>(), std::make_unique<QMediaPlayer>()};
            player.player->setAudioOutput(player.output.get());
            player.player->setSource(QUrl::fromLocalFile(QString::fromStdString(path.string())));
            player.player->setLoops(QMediaPlayer::Infinite);
            player.player->play();
            still.emplace(element.Clip(), std::move(player));
            break;
        }
    });
    players_.swap(still);  // players of silenced or removed sources stop as they go
}

void QtBackend::SetRightToLeft(bool rightToLeft) {
    if (rightToLeft_ != rightToLeft) {
        rightToLeft_ = rightToLeft;
        emit rightToLeftChanged();
    }
}

void QtBackend::setBackKeyHeld(bool held) {
    backKeyHeld_ = held;
}

void QtBackend::ShowNotice(const QString& text) {
    // Two notices in a row are both read: the second goes under the first.
    notice_ = noticeTimer_.isActive() && !notice_.isEmpty() && notice_ != text
                  ? notice_ + QStringLiteral("\n") + text
                  : text;
    emit noticeChanged();
    // Starting a running timer restarts it: a second notice 2 s after the first keeps both on
    // screen until 5 s.
    noticeTimer_.start(NoticeMs);
}

}  // namespace valskarn::frontend
