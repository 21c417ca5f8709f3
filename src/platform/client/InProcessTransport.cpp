/*
 * Runs a server session in this process behind the Transport interface. Open creates a worker
 * thread and a session, Send queues each frame for that worker, and Close queues the session's end
 * behind them and stops the worker.
 */
#include "platform/client/InProcessTransport.hpp"

#include <mutex>

#include "platform/client/IoThread.hpp"
#include "server/Session.hpp"

namespace valskarn::platform::client {

namespace {

class InProcessTransport : public Transport {
public:
    explicit InProcessTransport(std::shared_ptr<server::Backend> backend)
        : backend_(std::move(backend)) {}
    ~InProcessTransport() override { Close(); }

    // The closed handler is not kept, since this transport never reports an end by itself.
    void Open(FrameHandler onFrame, ClosedHandler) override {
        std::lock_guard lock(mutex_);
        worker_ = std::make_unique<IoThread>();
        session_ = std::make_unique<server::Session>(
            backend_,
            [onFrame = std::move(onFrame)](std::string frame) { onFrame(std::move(frame)); });
    }

    void Send(std::string frame) override {
        std::lock_guard lock(mutex_);
        if (!worker_) {
            return;
        }
        // A bare pointer is enough for the queued task, because Close destroys the session only
        // after the worker's Stop has returned.
        auto* session = session_.get();
        worker_->Post([session, frame = std::move(frame)] { session->HandleFrame(frame); });
    }

    void Close() override {
        std::unique_ptr<IoThread> worker;
        std::unique_ptr<server::Session> session;
        {
            std::lock_guard lock(mutex_);
            worker.swap(worker_);
            session.swap(session_);
        }
        // A second Close, such as the destructor's after an explicit one, finds nothing left to
        // end.
        if (!worker) {
            return;
        }
        // Frames already sent are handled first, as a socket would deliver them before its end.
        auto* closing = session.get();
        worker->Post([closing] { closing->Close(); });
        worker->Stop();
    }

private:
    std::shared_ptr<server::Backend> backend_;
    std::mutex mutex_;
    std::unique_ptr<IoThread> worker_;
    std::unique_ptr<server::Session> session_;
};

}  // namespace

std::unique_ptr<Transport> InProcessConnector::Connect() {
    return std::make_unique<InProcessTransport>(backend_);
}

}  // namespace valskarn::platform::client
