// What a flood of public-chat value listeners costs the server: connections that pipeline 256
// `tree.listenValue` of the public chat and never read. Each listener is first sent the whole
// channel, so its size, bounded by public-chat-keep, decides how much is made and queued before
// the send-queue bound cuts the connection. Prints the server's resident memory before, at its
// peak during the flood, and after the connections are gone.
//
//   listener_flood_bench [connections=16] [messages=3300] [keep=200]
//
// `messages` is how many public messages (about 1 KiB each) are written; the channel keeps the
// newest `keep` of them (public-chat-keep). A keep above `messages` shows an unbounded channel.

#include <malloc.h>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/Backend.hpp"
#include "server/net/Log.hpp"
#include "server/net/WebSocketServer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace valskarn;

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

std::string Frame(int id, const std::string& op, boost::json::object args) {
    return boost::json::serialize(
        boost::json::object{{"v", 1}, {"id", id}, {"op", op}, {"args", std::move(args)}});
}

// A connection that signs in, asks for 256 listeners of the public chat at once and never
// reads again.
class Flooder {
public:
    explicit Flooder(std::uint16_t port, int index) : ws_(ioc_) {
        auto& stream = beast::get_lowest_layer(ws_);
        stream.connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
        ws_.text(true);
        Call(Frame(1, "hello", {{"protocol", 1}}));
        Call(
            Frame(2, "auth.signIn",
                  {{"credential", "listener-flood-installation-" + std::to_string(1000 + index)}}));
        for (int sub = 1; sub <= 256; ++sub) {
            ws_.write(asio::buffer(
                Frame(10 + sub, "tree.listenValue", {{"sub", sub}, {"path", "chat/public"}})));
        }
    }

private:
    void Call(const std::string& frame) {
        ws_.write(asio::buffer(frame));
        beast::flat_buffer buffer;
        ws_.read(buffer);
    }

    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::stoi(argv[1]) : 16;
    const int messages = argc > 2 ? std::stoi(argv[2]) : 3300;
    server::BackendOptions options;
    options.PublicChatKeep = argc > 3 ? std::stoul(argv[3]) : options.PublicChatKeep;

    server::net::ServerSettings settings;
    settings.Port = 0;
    settings.DataDir = ":memory:";
    auto backend = std::make_shared<server::Backend>(options);
    const std::string text(900, 'x');
    for (int i = 0; i < messages; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "-flood%09d", i);
        backend->Tree().Set(
            std::string("chat/public/") + key,
            boost::json::object{
                {"CreatedAt", i}, {"Name", "flooder"}, {"UserId", "u"}, {"Message", text}});
    }
    const auto kept = backend->Tree().Get("chat/public");
    const auto channelBytes = boost::json::serialize(kept).size();

    std::ostringstream logText;
    server::net::Log log(server::net::LogLevel::Error, logText);
    server::net::WebSocketServer server(settings, backend, log);
    server.Start();
    std::thread serving([&] { server.Run(); });

    const auto before = ResidentKiB();
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak = std::max(peak.load(), ResidentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    {
        std::vector<std::unique_ptr<Flooder>> flooders;
        for (int i = 0; i < connections; ++i) {
            flooders.push_back(std::make_unique<Flooder>(server.Port(), i));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sampling = false;
    sampler.join();
    const auto after = ResidentKiB();
    // What the allocator kept of it, rather than anything still held: given back, it is gone.
    malloc_trim(0);
    const auto trimmed = ResidentKiB();
    server.RequestStop();
    serving.join();

    std::cout << "public chat: " << kept.as_object().size() << " messages kept of " << messages
              << ", " << channelBytes / 1024 << " KiB\n"
              << connections << " connections x 256 listeners, never reading\n"
              << "resident before: " << before / 1024 << " MiB, peak: " << peak / 1024
              << " MiB, after they are gone: " << after / 1024 << " MiB (" << trimmed / 1024
              << " MiB once the allocator gives back what it keeps)\n";
    return 0;
}
