#include "voice/qt/QtAudioDevices.hpp"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <optional>
#include <vector>

namespace valskarn::voice {

namespace {

// The last sink of captured frames, shared by the adapter and its Qt side so that either may
// go first.
struct FrameSinkSlot {
    std::mutex Mutex;
    std::function<void(std::span<const std::int16_t>)> OnFrame;

    // The callback is copied under the lock and called outside it, so a callback that itself calls
    // Start or Stop, which take the same mutex, does not deadlock.
    void Deliver(std::span<const std::int16_t> frame) {
        std::function<void(std::span<const std::int16_t>)> deliver;
        {
            std::lock_guard lock(Mutex);
            deliver = OnFrame;
        }
        if (deliver) {
            deliver(frame);
        }
    }
};

// The nullopt for an unknown format is what ChooseFormat uses to refuse a card whose samples
// cannot be converted.
std::optional<SampleFormat> FromQt(QAudioFormat::SampleFormat format) {
    switch (format) {
        case QAudioFormat::UInt8:
            return SampleFormat::UInt8;
        case QAudioFormat::Int16:
            return SampleFormat::Int16;
        case QAudioFormat::Int32:
            return SampleFormat::Int32;
        case QAudioFormat::Float:
            return SampleFormat::Float;
        default:
            return std::nullopt;
    }
}

// The voice format when the card takes it (the system then converts), else the card's own.
std::optional<QAudioFormat> ChooseFormat(const QAudioDevice& device) {
    QAudioFormat voice;
    voice.setSampleRate(SampleRate);
    voice.setChannelCount(1);
    voice.setSampleFormat(QAudioFormat::Int16);
    if (device.isFormatSupported(voice)) {
        return voice;
    }
    const auto preferred = device.preferredFormat();
    if (preferred.isValid() && FromQt(preferred.sampleFormat())) {
        return preferred;
    }
    return std::nullopt;
}

// Takes only formats returned by ChooseFormat: those have a known sample type, so the optional is
// never empty here.
DeviceFormat ToDevice(const QAudioFormat& format) {
    return {format.sampleRate(), format.channelCount(), *FromQt(format.sampleFormat())};
}

// Qt counts durations in microseconds, hence the factor 1000. For 48000 Hz stereo Int16, 40 ms is
// 40000 µs, or 1920 sample frames of 4 bytes: 7680 bytes.
qsizetype BytesFor(const QAudioFormat& format, int ms) {
    return static_cast<qsizetype>(format.bytesForDuration(static_cast<qint64>(ms) * 1000));
}

bool OnThreadOf(const QObject& object) {
    return QThread::currentThread() == object.thread();
}

// Runs `action` on `context`'s thread: now when already there, else from its event loop.
template <class F>
void OnOwnerThread(QObject& context, F action) {
    // Qt drops a queued call when its context object is destroyed first, so the bare qt pointers
    // captured by Start, Stop and Play are not used once Host is gone.
    if (OnThreadOf(context)) {
        action();
    } else {
        QMetaObject::invokeMethod(&context, std::move(action), Qt::QueuedConnection);
    }
}

// Hands the Qt side to its own thread to end there; ends it here when no event loop is left.
template <class T>
void EndOnOwnerThread(std::unique_ptr<T> qt) {
    if (!qt) {
        return;
    }
    auto* app = QCoreApplication::instance();
    if (OnThreadOf(*qt->Host) || app == nullptr || app->thread() != qt->Host->thread()) {
        qt.reset();
        return;
    }
    // Posted to the application object, because Host itself is deleted inside the call. Calls
    // queued to Host earlier run first, since Qt keeps posted events of one thread in order.
    QMetaObject::invokeMethod(
        app, [qt = qt.release()] { delete qt; }, Qt::QueuedConnection);
}

}  // namespace

// ---------------------------------------------------------------- capture

struct QtAudioInput::Qt {
    Qt() : Host(std::make_unique<QObject>()) {}
    ~Qt() { Close(); }

    // Runs on Host's thread. A second call while open changes nothing, so Start can be repeated
    // just to replace the callback.
    void Open() {
        if (Source || Device.isNull() || !Format) {
            return;
        }
        Source = std::make_unique<QAudioSource>(Device, *Format);
        // A little over two frames: small enough to keep the delay down, large enough that a
        // busy frame of the screens loses nothing.
        Source->setBufferSize(BytesFor(*Format, 60));
        Framer.emplace(ToDevice(*Format));
        // Connected before start(), so that a refusal reported during or after the start is also
        // noticed.
        QObject::connect(Source.get(), &QAudioSource::stateChanged, Host.get(),
                         [this](QAudio::State) {
                             if (Source && Source->error() == QAudio::OpenError) {
                                 *State = AudioDeviceState::Blocked;
                             }
                         });
        Io = Source->start();
        // Blocked stays set, and Start opens the device only when Ready, so a refused microphone
        // is not tried again by this object.
        if (Io == nullptr || Source->error() == QAudio::OpenError) {
            *State = AudioDeviceState::Blocked;
            Close();
            return;
        }
        QObject::connect(Io, &QIODevice::readyRead, Host.get(), [this] {
            if (Io == nullptr) {
                return;
            }
            // Qt delivers chunks of any length; the framer cuts them into voice frames and may
            // call the callback several times, or not at all, for one chunk.
            const auto bytes = Io->readAll();
            Framer->Push(
                std::span<const char>(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                [this](std::span<const std::int16_t> frame) { Sink->Deliver(frame); });
        });
    }

    // May be called when nothing is open. Signals are cut before stop(), because stopping changes
    // the state and would call back into an object being taken down. Io belongs to Source, so it
    // is cleared once Source is gone.
    void Close() {
        if (Source) {
            Source->disconnect();
            if (Io != nullptr) {
                Io->disconnect();
            }
            Source->stop();
            Source.reset();
        }
        Io = nullptr;
        Framer.reset();
    }

    // Declared first and so destroyed last: it is the context of the signal connections and marks
    // the thread all this belongs to.
    std::unique_ptr<QObject> Host;
    QAudioDevice Device;
    std::optional<QAudioFormat> Format;
    std::unique_ptr<QAudioSource> Source;
    QIODevice* Io = nullptr;
    std::optional<CaptureFramer> Framer;
    std::shared_ptr<FrameSinkSlot> Sink = std::make_shared<FrameSinkSlot>();
    std::shared_ptr<std::atomic<AudioDeviceState>> State;
};

QtAudioInput::QtAudioInput() : qt_(std::make_unique<Qt>()) {
    qt_->State = state_;
    qt_->Device = QMediaDevices::defaultAudioInput();
    if (qt_->Device.isNull()) {
        name_ = "no microphone";
        return;
    }
    name_ = qt_->Device.description().toStdString();
    // Ready means only that a usable format was found; opening the device can still turn it to
    // Blocked.
    qt_->Format = ChooseFormat(qt_->Device);
    *state_ = qt_->Format ? AudioDeviceState::Ready : AudioDeviceState::Blocked;
}

// The callback is cleared first, because the Qt side may end later on its own thread and must not
// start new deliveries to an owner that is gone.
QtAudioInput::~QtAudioInput() {
    {
        std::lock_guard lock(qt_->Sink->Mutex);
        qt_->Sink->OnFrame = nullptr;
    }
    EndOnOwnerThread(std::move(qt_));
}

std::string QtAudioInput::Name() const {
    return name_;
}

// The callback is stored even when the microphone is not Ready; the device is then simply not
// opened.
void QtAudioInput::Start(std::function<void(std::span<const std::int16_t>)> onFrame) {
    {
        std::lock_guard lock(qt_->Sink->Mutex);
        qt_->Sink->OnFrame = std::move(onFrame);
    }
    if (*state_ == AudioDeviceState::Ready) {
        OnOwnerThread(*qt_->Host, [qt = qt_.get()] { qt->Open(); });
    }
}

// Clearing the slot stops new deliveries at once, even if closing the device has to wait for the
// owner thread.
void QtAudioInput::Stop() {
    {
        std::lock_guard lock(qt_->Sink->Mutex);
        qt_->Sink->OnFrame = nullptr;
    }
    OnOwnerThread(*qt_->Host, [qt = qt_.get()] { qt->Close(); });
}

// ---------------------------------------------------------------- playback

struct QtAudioOutput::Qt {
    Qt() : Host(std::make_unique<QObject>()) {}
    ~Qt() {
        Feeder.reset();
        if (Sink) {
            Sink->stop();
            Sink.reset();
        }
    }

    // The card is fed, not left to pull: in pull mode some backends read only in periods of
    // their own, and one whose buffer holds less than two of them never starts playing.
    void Open() {
        if (Sink || !Mixer) {
            return;
        }
        Sink = std::make_unique<QAudioSink>(Device, *Format);
        // Two frames in the card: what it holds is heard that much later.
        Sink->setBufferSize(BytesFor(*Format, 40));
        Io = Sink->start();
        if (Io == nullptr) {
            Sink.reset();
            return;
        }
        Feeder = std::make_unique<QTimer>();
        Feeder->setTimerType(::Qt::PreciseTimer);
        QObject::connect(Feeder.get(), &QTimer::timeout, Host.get(), [this] { Feed(); });
        Feeder->start(kFeedMs);
        Feed();
    }

    // Tops the card up to full: the mixer, or silence when nobody speaks, so that the card
    // keeps running and the next word starts without delay.
    void Feed() {
        const auto free = Sink->bytesFree();
        if (free <= 0) {
            return;
        }
        Chunk.resize(static_cast<std::size_t>(free));
        const auto bytes = Mixer->Read(Chunk);
        if (bytes > 0) {
            Io->write(Chunk.data(), static_cast<qint64>(bytes));
        }
    }

    static constexpr int kFeedMs = 5;
    std::unique_ptr<QObject> Host;
    QAudioDevice Device;
    std::optional<QAudioFormat> Format;
    std::unique_ptr<PlaybackMixer> Mixer;
    std::unique_ptr<QAudioSink> Sink;
    QIODevice* Io = nullptr;  // the sink's
    std::unique_ptr<QTimer> Feeder;
    std::vector<char> Chunk;
};

QtAudioOutput::QtAudioOutput() : qt_(std::make_unique<Qt>()) {
    qt_->Device = QMediaDevices::defaultAudioOutput();
    if (qt_->Device.isNull()) {
        name_ = "no speaker";
        return;
    }
    name_ = qt_->Device.description().toStdString();
    qt_->Format = ChooseFormat(qt_->Device);
    if (!qt_->Format) {
        state_ = AudioDeviceState::Blocked;
        return;
    }
    qt_->Mixer = std::make_unique<PlaybackMixer>(ToDevice(*qt_->Format));
    // Set only after the mixer exists; Play relies on Ready to mean that Mixer is not null.
    state_ = AudioDeviceState::Ready;
}

QtAudioOutput::~QtAudioOutput() {
    EndOnOwnerThread(std::move(qt_));
}

std::string QtAudioOutput::Name() const {
    return name_;
}

void QtAudioOutput::Play(const std::string& channel, const std::string& userId,
                         std::span<const std::int16_t> frame) {
    if (state_ != AudioDeviceState::Ready) {
        return;
    }
    // Each speaker in each channel gets a stream of its own: channel "r1" and user "u7" give the
    // key "r1/u7". The frame is added before the card is opened, so the first words are already
    // waiting there.
    qt_->Mixer->Add(channel + "/" + userId, frame);
    // exchange lets exactly one caller open the card, even when several threads play their first
    // frame together.
    if (!opened_.exchange(true)) {
        OnOwnerThread(*qt_->Host, [qt = qt_.get()] { qt->Open(); });
    }
}

}  // namespace valskarn::voice
