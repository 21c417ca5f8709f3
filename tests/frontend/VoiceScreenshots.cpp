// Draws the voice controls offscreen in each state (connecting, connected, disconnected,
// disconnecting, no microphone) and a seat glowing while its player talks, in English, Arabic
// and Korean, and writes each picture to a PNG under the build folder.
//
// A scripted relay stands in for the real one: it answers or holds each request as the state to
// be shown needs, which the real relay (always prompt) cannot be made to do.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQuickWindow>
#include <QThread>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <list>
#include <thread>

#include "ScreenshotKit.hpp"
#include "app/Localisation.hpp"
#include "app/PrefsStore.hpp"
#include "engine/Layout.hpp"
#include "frontend/QtBackend.hpp"
#include "model/RoomBuilder.hpp"
#include "rooms/RoomTestKit.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "table/TableFlow.hpp"
#include "voice/VoiceManager.hpp"
#include "voice/controls/VoiceImplementation.hpp"
#include "voice/wire/VoiceSeal.hpp"
#include "voice/wire/VoiceWire.hpp"

namespace valskarn::frontend {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using asio::ip::udp;
using model::testing::RoomBuilder;
using voice::VoiceStatus;

// Speaks the relay's control protocol on loopback; holds logins or leaves when told to.
class ScriptedRelay {
public:
    ScriptedRelay()
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          udp_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        Accept();
        Receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedRelay() {
        asio::post(io_, [this] {
            CloseConnections();
            acceptor_.close();
            udp_.close();
        });
        work_.reset();
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    std::atomic<bool> AnswerLogin{true};
    std::atomic<bool> AnswerLeave{true};
    // Who the join answer lists: user id and name; the first is the joining player.
    std::vector<std::pair<std::string, std::string>> Members;

    void Speech(const std::string& channel, const std::string& userId, bool speaking) {
        SendAll(json::object{
            {"event", "speech"}, {"channel", channel}, {"userId", userId}, {"speaking", speaking}});
    }
    // As a relay that went away: every client's login ends.
    void CloseAll() {
        asio::post(io_, [this] { CloseConnections(); });
    }

private:
    struct Conn {
        explicit Conn(tcp::socket s) : Socket(std::move(s)) {}
        tcp::socket Socket;
        asio::streambuf In;
    };

    void Accept() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) {
                return;
            }
            auto& conn = conns_.emplace_back(std::move(socket));
            Read(conn);
            Accept();
        });
    }

    void Read(Conn& conn) {
        asio::async_read_until(conn.Socket, conn.In, '\n',
                               [this, &conn](boost::system::error_code error, std::size_t size) {
                                   if (error) {
                                       return;
                                   }
                                   std::string line(asio::buffers_begin(conn.In.data()),
                                                    asio::buffers_begin(conn.In.data()) +
                                                        static_cast<std::ptrdiff_t>(size));
                                   conn.In.consume(size);
                                   Answer(conn, json::parse(line).as_object());
                                   Read(conn);
                               });
    }

    void Answer(Conn& conn, const json::object& request) {
        const auto op = std::string(request.at("op").as_string());
        json::object result;
        if (op == "login") {
            if (!AnswerLogin) {
                return;
            }
            result = {{"userId", Members.front().first},
                      {"session", "0102030405060708"},
                      {"key", "101112131415161718191a1b1c1d1e1f"},
                      {"udpPort", udp_.local_endpoint().port()}};
        } else if (op == "join") {
            json::array participants;
            std::int64_t source = 0;
            for (const auto& [id, name] : Members) {
                participants.push_back({{"userId", id}, {"name", name}, {"source", ++source}});
            }
            result = {{"channel", request.at("args").at("channel")},
                      {"source", 1},
                      {"participants", std::move(participants)}};
        } else if (op == "leave" && !AnswerLeave) {
            return;
        }
        Write(conn, json::object{{"id", request.at("id")}, {"ok", true}, {"result", result}});
    }

    void Write(Conn& conn, const json::object& frame) {
        boost::system::error_code ignored;
        asio::write(conn.Socket, asio::buffer(json::serialize(frame) + "\n"), ignored);
    }

    void SendAll(json::object frame) {
        asio::post(io_, [this, frame = std::move(frame)] {
            for (auto& conn : conns_) {
                Write(conn, frame);
            }
        });
    }

    // Bind is answered so that the login completes; audio is not needed for pictures.
    void Receive() {
        udp_.async_receive_from(
            asio::buffer(datagram_), from_, [this](boost::system::error_code error, std::size_t n) {
                if (error) {
                    return;
                }
                auto header = voice::wire::DecodeHeader(std::span(datagram_.data(), n));
                if (header && header->Type == voice::wire::PacketType::Bind) {
                    header->Type = voice::wire::PacketType::BindAck;
                    header->Counter = ++ackCounter_;
                    boost::system::error_code ignored;
                    udp_.send_to(asio::buffer(sealer_.Seal(*header, {})), from_, 0, ignored);
                }
                Receive();
            });
    }

    void CloseConnections() {
        for (auto& conn : conns_) {
            boost::system::error_code ignored;
            conn.Socket.close(ignored);
        }
        conns_.clear();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
    tcp::acceptor acceptor_;
    udp::socket udp_;
    std::list<Conn> conns_;
    std::array<std::uint8_t, 1500> datagram_{};
    udp::endpoint from_;
    // The key handed out at login above; the client takes only BindAcks sealed with it.
    voice::wire::Sealer sealer_{{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                 0x1b, 0x1c, 0x1d, 0x1e, 0x1f}};
    std::uint64_t ackCounter_ = 0;
    std::thread thread_;
};

class VoiceScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        prefsDir = ScreenshotDir() / "valskarn-voice-prefs";
        fs::remove_all(prefsDir);
        host = &world.AddDevice("host");
        roomId = valskarn::testing::CreateRoom(world, *host, "HOST");
        hostId = valskarn::testing::Rooms(*host)->userId();
        local = &world.AddDevice("local");
        prefs = std::make_shared<app::PrefsStore>(prefsDir / "preferences.json");
        prefs->SetInt(app::PrefKeys::NewUser, 1);
        local->Set(prefs);
        ASSERT_EQ(valskarn::testing::Join(world, *local, roomId, "LOCAL"),
                  model::RoomJoinStatus::SUCCESS);
        localId = valskarn::testing::Rooms(*local)->userId();
        relay.Members = {{localId, "LOCAL"}, {hostId, "ASLAUG"}, {"u6", "LEIF"}};
        package = std::make_shared<app::LocalisationPackage>(engine::DefaultAssetsDir() / "labels",
                                                             prefs, "en");
        package->Initialise();
    }
    void TearDown() override {
        if (manager) {
            manager->OnApplicationQuit();
        }
        fs::remove_all(prefsDir);
    }

    // The local device's voice manager on the scripted relay, with or without a microphone.
    void InstallVoice(bool withMicrophone) {
        if (manager) {
            manager->OnApplicationQuit();
        }
        voice::VoiceSettings settings;
        settings.Server = "127.0.0.1:" + std::to_string(relay.Port());
        auto tokens = [](voice::VoiceTokenRequest) {
            return MakeCompletedTask(voice::VoiceToken{"t", ""});
        };
        voice::VoiceClientOptions options;
        if (withMicrophone) {
            options.Input = std::make_shared<voice::GeneratedAudioInput>();
        }
        manager = std::make_shared<voice::VoiceManager>(
            *local, settings, tokens, std::make_shared<voice::VoiceClient>(options));
        voice::VoiceManager::Install(*local, manager);
    }

    void Frames(double seconds) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < seconds * 1000) {
            world.PumpAll();
            backend->StepFrame(0.05);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
    }
    bool FramesUntil(const std::function<bool()>& done) {
        return StepUntil(done, [&] { Frames(0.05); });
    }
    engine::Element& Element(std::string_view path) {
        return backend->GetEngine().CurrentScene()->Get(path);
    }
    bool StatusIs(VoiceStatus status) {
        return Element("voiceStatus").Text() == voice::VoiceStatusText(code, status);
    }

    // A game in its third battle at a table of ten, the local player a warrior (u2) and the
    // host u0.
    void ShowGame() {
        auto room = RoomBuilder(10)
                        .Played(1, true)
                        .Played(2, false)
                        .CurrentRound(3)
                        .Crown("u3")
                        .Team(3, {"u1", "u3", "u6", "u8"})
                        .Build();
        std::string text = json::serialize(model::ToJson(room));
        auto replace = [&](const std::string& from, const std::string& to) {
            for (auto at = text.find(from); at != std::string::npos;
                 at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        };
        replace("\"u2\"", "\"" + localId + "\"");
        replace("\"u0\"", "\"" + hostId + "\"");
        const char* names[] = {"ASLAUG", "BJORN", "LOCAL",  "GUNNAR", "HILDA",
                               "INGRID", "LEIF",  "SIGRUN", "TYR",    "YRSA"};
        for (int i = 9; i >= 0; --i) {
            replace("\"name" + std::to_string(i) + "\"", std::string("\"") + names[i] + "\"");
        }
        auto data = json::parse(text).as_object();
        data["RoomId"] = roomId;
        valskarn::testing::PutDocument(world, roomId, std::move(data));
        Frames(0.8);
    }

    void OpenTable() {
        backend = std::make_unique<QtBackend>(*local, engine::DefaultAssetsDir());
        table::RegisterTableControllers(backend->GetEngine().Controllers());
        table::RegisterTableVoiceControls(backend->GetEngine().Controllers());
        labels = std::make_unique<app::LabelConnection>(backend->GetEngine(), package);
        backend->GetEngine().LoadScene(table::SceneName);
        backend->Show();
        ASSERT_NE(backend->Window(), nullptr);
        Frames(0.3);
    }
    // The table afresh in `language` (the controls read it as they open).
    void Reopen(const std::string& language) {
        code = language;
        package->SetSelectedLocale(code);
        backend->SetRightToLeft(code == "ar");
        auto* screen = backend->GetEngine().FindController<table::RealTimeGamePlayManager>();
        ASSERT_NE(screen, nullptr);
        screen->reloadTable();
        Frames(0.3);
        ShowGame();
    }

    QImage Shoot(const std::string& name) {
        Frames(0.4);
        QImage picture = backend->Window()->grabWindow();
        fs::path file = ScreenshotDir() / ("valskarn-voice-" + name + "-" + code + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << file.string() << '\n';
        return picture;
    }

    ScriptedRelay relay;
    fs::path prefsDir;
    valskarn::testing::TestWorld world;
    DeviceContext* host = nullptr;
    DeviceContext* local = nullptr;
    std::string roomId, hostId, localId, code = "en";
    std::shared_ptr<app::PrefsStore> prefs;
    std::shared_ptr<app::LocalisationPackage> package;
    std::shared_ptr<voice::VoiceManager> manager;
    std::unique_ptr<QtBackend> backend;
    std::unique_ptr<app::LabelConnection> labels;
};

TEST_F(VoiceScreenshots, EachStateOfTheControlsAndASpeakingSeat) {
    InstallVoice(/*withMicrophone=*/true);
    ASSERT_NO_FATAL_FAILURE(OpenTable());
    using Controls = voice::VoiceImplementation;
    for (const char* language : {"en", "ar", "ko"}) {
        relay.AnswerLogin = false;
        ASSERT_NO_FATAL_FAILURE(Reopen(language));
        // A second after opening the login starts, and the relay holds it.
        ASSERT_TRUE(FramesUntil([&] { return StatusIs(VoiceStatus::Connecting); })) << code;
        EXPECT_FALSE(Element(Controls::SpeakerButton).Interactable());
        Shoot("connecting");

        relay.CloseAll();
        ASSERT_TRUE(FramesUntil([&] { return StatusIs(VoiceStatus::Disconnected); })) << code;
        EXPECT_TRUE(Element(Controls::SpeakerButton).Interactable());
        Shoot("disconnected");

        relay.AnswerLogin = true;
        ASSERT_TRUE(Element(Controls::SpeakerButton).Click());
        ASSERT_TRUE(FramesUntil([&] { return StatusIs(VoiceStatus::Connected); })) << code;
        EXPECT_TRUE(Element(Controls::MicButton).Interactable());
        Shoot("connected");

        // LEIF (u6, above the table) and the local player talk at once.
        relay.Speech(roomId, "u6", true);
        relay.Speech(roomId, localId, true);
        auto& seats =
            backend->GetEngine().FindController<table::RealTimeGamePlayManager>()->Seats();
        auto* leif = seats.SeatAtIndex(6, 10);
        auto* mine = seats.SeatAtIndex(2, 10);
        ASSERT_TRUE(FramesUntil([&] {
            return leif->Speaking->ActiveSelf() && mine->Speaking->ActiveSelf();
        })) << code;
        EXPECT_FALSE(seats.SeatAtIndex(0, 10)->Speaking->ActiveSelf()) << "the host is silent";
        Shoot("speaking");
        // On a phone the glow must still stand out from the team ring.
        backend->Window()->resize(844, 390);
        Shoot("speaking-844x390");
        backend->Window()->resize(1280, 720);
        relay.Speech(roomId, "u6", false);
        relay.Speech(roomId, localId, false);
        ASSERT_TRUE(FramesUntil([&] { return !leif->Speaking->ActiveSelf(); })) << code;

        relay.AnswerLeave = false;
        ASSERT_TRUE(Element(Controls::SpeakerButton).Click());
        ASSERT_TRUE(FramesUntil([&] { return StatusIs(VoiceStatus::Disconnecting); })) << code;
        Shoot("disconnecting");
        relay.CloseAll();
        ASSERT_TRUE(FramesUntil([&] { return StatusIs(VoiceStatus::Disconnected); })) << code;
        relay.AnswerLeave = true;
    }

    InstallVoice(/*withMicrophone=*/false);
    for (const char* language : {"en", "ar", "ko"}) {
        ASSERT_NO_FATAL_FAILURE(Reopen(language));
        ASSERT_TRUE(FramesUntil([&] { return StatusIs(VoiceStatus::NoMicrophone); })) << code;
        EXPECT_FALSE(Element(Controls::MicButton).Interactable());
        Shoot("nomicrophone");
    }
}

}  // namespace
}  // namespace valskarn::frontend

int main(int argc, char** argv) {
    return valskarn::frontend::RunOffscreenTests(argc, argv);
}
