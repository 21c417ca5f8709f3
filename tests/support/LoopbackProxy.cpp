#include "support/LoopbackProxy.hpp"

#include <array>
#include <boost/asio.hpp>
#include <future>
#include <list>
#include <thread>

namespace valskarn::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Both directions of one relayed connection.
struct Relay : std::enable_shared_from_this<Relay> {
    Relay(tcp::socket client, asio::io_context& ioc) : client(std::move(client)), server(ioc) {}

    void Start(std::uint16_t upstreamPort) {
        server.async_connect({asio::ip::make_address("127.0.0.1"), upstreamPort},
                             [self = shared_from_this()](const boost::system::error_code& error) {
                                 if (error) {
                                     self->Cut();
                                     return;
                                 }
                                 // The two directions run independently. Each pending handler
                                 // holds the shared_ptr, and those handlers are what keeps the
                                 // Relay alive, since the proxy's list holds only weak pointers.
                                 Pump(self, self->client, self->server, self->toServer);
                                 Pump(self, self->server, self->client, self->toClient);
                             });
    }

    // Writes all n bytes before it reads again, so one buffer per direction is enough and a slow
    // receiver holds back the sender. The references point into *self and stay valid because both
    // lambdas carry self.
    static void Pump(const std::shared_ptr<Relay>& self, tcp::socket& from, tcp::socket& to,
                     std::array<char, 16384>& buffer) {
        from.async_read_some(
            asio::buffer(buffer),
            [self, &from, &to, &buffer](const boost::system::error_code& error, std::size_t n) {
                if (error) {
                    // A normal end of stream arrives as an error too, so one side closing closes
                    // both.
                    self->Cut();
                    return;
                }
                asio::async_write(to, asio::buffer(buffer.data(), n),
                                  [self, &from, &to, &buffer](
                                      const boost::system::error_code& error, std::size_t) {
                                      if (error) {
                                          self->Cut();
                                          return;
                                      }
                                      Pump(self, from, to, buffer);
                                  });
            });
    }

    // Closing cancels the other direction's pending operation, whose handler then calls Cut again;
    // closing a closed socket does nothing.
    void Cut() {
        boost::system::error_code ignored;
        client.close(ignored);
        server.close(ignored);
    }

    tcp::socket client;
    tcp::socket server;
    std::array<char, 16384> toServer{};
    std::array<char, 16384> toClient{};
};

}  // namespace

struct LoopbackProxy::Impl {
    // Port 0 lets the system choose a free port. The acceptor already listens when this returns,
    // so Port() is valid at once.
    explicit Impl(std::uint16_t upstream)
        : upstreamPort(upstream), acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}

    void Accept() {
        acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            // Closing the acceptor ends up here, and not accepting again is what lets run()
            // return.
            if (error) {
                return;
            }
            auto relay = std::make_shared<Relay>(std::move(socket), ioc);
            relays.remove_if([](const std::weak_ptr<Relay>& weak) { return weak.expired(); });
            relays.push_back(relay);
            relay->Start(upstreamPort);
            Accept();
        });
    }

    std::uint16_t upstreamPort;
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::list<std::weak_ptr<Relay>> relays;
    std::thread thread;
};

LoopbackProxy::LoopbackProxy(std::uint16_t upstreamPort)
    : impl_(std::make_shared<Impl>(upstreamPort)) {
    // Must come before the thread starts: run() returns at once when it has no work.
    impl_->Accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

LoopbackProxy::~LoopbackProxy() {
    // Needs the thread still running, as it waits for a handler there.
    CutAll();
    asio::post(impl_->ioc, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl_->thread.join();
}

std::uint16_t LoopbackProxy::Port() const {
    return impl_->acceptor.local_endpoint().port();
}

void LoopbackProxy::CutAll() {
    std::promise<void> done;
    // Capturing done by reference works because this call waits for the handler. Calling CutAll on
    // the proxy's own thread would therefore block forever.
    asio::post(impl_->ioc, [this, &done] {
        for (const auto& weak : impl_->relays) {
            if (auto relay = weak.lock()) {
                relay->Cut();
            }
        }
        impl_->relays.clear();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace valskarn::testing
