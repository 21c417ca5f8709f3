#pragma once
// A TCP relay on a loopback port in front of a server, so that a test can cut a device's
// network: CutAll closes every relayed connection at once, as a lost link would, while new
// connections are still relayed.

#include <cstdint>
#include <memory>

namespace valskarn::testing {

class LoopbackProxy {
public:
    explicit LoopbackProxy(std::uint16_t upstreamPort);
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    std::uint16_t Port() const;
    // Returns once every connection open now is closed on both sides.
    void CutAll();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace valskarn::testing
