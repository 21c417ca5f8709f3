#pragma once
// What the transport needs to know of a request frame before the session handles it: whether it
// is a request at all (a JSON object with an integer "id" and a string "op"), and whether it
// adds or removes a listener. The session itself answers every frame, well formed or not.

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace valskarn::server::net {

struct FrameSummary {
    bool IsRequest = false;
    boost::json::value Id;  // null when the frame has no usable id
    bool AddsListener = false;
    bool RemovesListener = false;
    std::optional<std::uint64_t> Sub;
};

FrameSummary SummariseFrame(std::string_view frame);

// The reply refusing a request that the transport will not pass on.
std::string RefusalFrame(const boost::json::value& id, std::string_view code,
                         std::string_view message);

}  // namespace valskarn::server::net
