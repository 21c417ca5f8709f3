/*
 * Runs a server session on a worker thread inside the client's process. Open creates the worker
 * and the session, Send posts each frame to the worker, and Close takes both out of the transport
 * and ends the session on that worker. The mutex guards the two pointers, not the session's work.
 * Open has to come first, as a frame sent without a worker is dropped.
 */
#include "platform/inprocess/InProcessTransport.hpp"

#include <mutex>

#include "platform/client/IoThread.hpp"

namespace valskarn::platform::client {

namespace {

class InProcessTransport : public Transport {
public:
    InProcessTransport(std::shared_ptr<server::Backend> backend, server::SessionLimits limits)
        : backend_(std::move(backend)), limits_(limits) {}
    ~InProcessTransport() override { Close(); }

    void Open(FrameHandler onFrame, ClosedHandler onClosed) override {
        std::lock_guard lock(mutex_);
        worker_ = std::make_unique<IoThread>();
        // A session that ends the client (too many malformed frames) has closed itself
        // already; the client learns of it as of a dropped socket.
        session_ = std::make_unique<server::Session>(
            backend_,
            [onFrame = std::move(onFrame)](std::string frame) { onFrame(std::move(frame)); },
            limits_,
            [onClosed = std::move(onClosed)](std::string reason) { onClosed(std::move(reason)); });
    }

    void Send(std::string frame) override {
        std::lock_guard lock(mutex_);
        if (!worker_) {
            return;
        }
        auto* session = session_.get();
        // The task holds a bare session pointer; Close keeps the session alive until the worker's
        // Stop has returned.
        worker_->Post([session, frame = std::move(frame)] { session->HandleFrame(frame); });
    }

    void Close() override {
        // Taken out under the mutex, so the destructor's Close after an earlier one finds no
        // worker and returns. Stop then runs unlocked, so a task that calls Send meanwhile does
        // not wait on Close.
        std::unique_ptr<IoThread> worker;
        std::unique_ptr<server::Session> session;
        {
            std::lock_guard lock(mutex_);
            worker.swap(worker_);
            session.swap(session_);
        }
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
    server::SessionLimits limits_;
    std::mutex mutex_;
    std::unique_ptr<IoThread> worker_;
    std::unique_ptr<server::Session> session_;
};

}  // namespace

std::unique_ptr<Transport> InProcessConnector::Connect() {
    return std::make_unique<InProcessTransport>(backend_, limits_);
}

std::shared_ptr<CloudApp> ConnectInProcess(std::shared_ptr<server::Backend> backend,
                                           DeviceContext& device, ClientOptions options) {
    // No limits are given, so the connector's default SessionLimits apply.
    return Connect(std::make_shared<InProcessConnector>(std::move(backend)), device,
                   std::move(options));
}

}  // namespace valskarn::platform::client
