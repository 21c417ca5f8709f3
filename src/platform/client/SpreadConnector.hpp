#pragma once
// One service reached at several addresses (nodes, or balancers in front of them). Each new
// connection goes to the next address in turn, from a first one the caller picks, so that many
// clients, and one client's several connections, spread over them. An address whose connection
// ended without this side closing it (refused, dropped, the node gone) rests for a while: new
// connections pass it over, so a client's reconnection lands on another. When every address
// rests, the one that has rested longest is tried.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/client/Transport.hpp"

namespace valskarn::platform::client {

class SpreadConnector : public Connector {
public:
    SpreadConnector(std::vector<std::shared_ptr<Connector>> targets, std::size_t first = 0,
                    std::chrono::milliseconds rest = std::chrono::seconds(5));
    ~SpreadConnector() override;

    std::unique_ptr<Transport> Connect() override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The addresses of a comma-separated list, blanks around each dropped. Throws
// std::invalid_argument when the list names none, or has an empty entry.
std::vector<std::string> SplitAddressList(const std::string& list);

}  // namespace valskarn::platform::client
