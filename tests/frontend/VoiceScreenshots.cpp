// Draws the voice controls offscreen in each state (connecting, connected, disconnected,
// disconnecting, no microphone) and a seat glowing while its player talks, in English, Arabic
// and Korean, and writes each picture to a PNG under the build folder.
//
// A scripted relay stands in for the real one: it answers or holds each request as the state to
// be shown needs, which the real relay (always prompt) cannot be made to do.

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickWindow>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <list>
#include <thread>

#include "ScreenshotKit.hpp"
#include "protocol/voice/VoiceSeal.hpp"
#include "protocol/voice/VoiceWire.hpp"
#include "table/RealTimeGamePlayManager.hpp"
#include "voice/VoiceManager.hpp"
#include "voice/controls/VoiceImplementation.hpp"

namespace valskarn::frontend {
namespace {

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
                auto header = protocol::voice::DecodeHeader(std::span(datagram_.data(), n));
                if (header && header->Type == protocol::voice::PacketType::Bind) {
                    header->Type = protocol::voice::PacketType::BindAck;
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
    protocol::voice::Sealer sealer_{{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                                     0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f}};
    std::uint64_t ackCounter_ = 0;
    std::thread thread_;
};

// A base listed before the table's, so that the relay outlives the table and the voice manager
// that talk to it.
struct WithScriptedRelay {
    ScriptedRelay relay;
};

class VoiceScreenshots : public WithScriptedRelay, public TableScreenshotTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TableScreenshotTest::SetUp());
        relay.Members = {{localId, "LOCAL"}, {hostId, "ASLAUG"}, {"u6", "LEIF"}};
    }
    void TearDown() override {
        if (manager) {
            manager->OnApplicationQuit();
        }
        TableScreenshotTest::TearDown();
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

    bool StatusIs(VoiceStatus status) {
        return Element("voiceStatus").Text() == voice::VoiceStatusText(code, status);
    }

    // The table afresh in `language` with a game in its third battle at a table of ten, the
    // local player a warrior (u2).
    void Reopen(const std::string& language) {
        code = language;
        ASSERT_NO_FATAL_FAILURE(TableScreenshotTest::Reopen(language));
        Show(RoomBuilder(10).Played(1, true).Played(2, false).CurrentRound(3).Crown("u3").Team(
                 3, {"u1", "u3", "u6", "u8"}),
             "u2");
    }

    QImage Shoot(const std::string& name) {
        return TableScreenshotTest::Shoot("valskarn-voice-" + name + "-" + code);
    }

    std::string code = "en";
    std::shared_ptr<voice::VoiceManager> manager;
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
