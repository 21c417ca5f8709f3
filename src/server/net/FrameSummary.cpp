/*
 * Reads one request frame just far enough to classify it, and builds the refusal reply for a
 * request that is turned away. A frame that fails to parse, or lacks a usable id or op, yields the
 * default summary instead of an exception.
 */
#include "server/net/FrameSummary.hpp"

#include "server/Protocol.hpp"

namespace valskarn::server::net {

namespace {

// Exact names only: any further op that starts a listener must be added here, or AddsListener
// stays false for it.
bool IsListenOp(std::string_view op) {
    return op == "doc.listen" || op == "tree.listenValue" || op == "tree.listenChildAdded";
}

}  // namespace

FrameSummary SummariseFrame(std::string_view frame) {
    FrameSummary summary;
    boost::system::error_code error;
    auto parsed = boost::json::parse(frame, error);
    if (error || !parsed.is_object()) {
        return summary;
    }
    const auto& request = parsed.get_object();
    const auto* id = request.if_contains("id");
    const auto* op = request.if_contains("op");
    if (id == nullptr || !(id->is_int64() || id->is_uint64()) || op == nullptr ||
        !op->is_string()) {
        return summary;
    }
    summary.IsRequest = true;
    summary.Id = *id;
    const std::string_view name = op->get_string();
    summary.AddsListener = IsListenOp(name);
    summary.RemovesListener = name == "unlisten";
    if (const auto* args = request.if_contains("args"); args && args->is_object()) {
        if (const auto* sub = args->get_object().if_contains("sub")) {
            if (sub->is_int64() && sub->get_int64() >= 0) {
                // A negative, fractional or non-numeric sub leaves Sub empty, yet the frame still
                // counts as a request.
                summary.Sub = static_cast<std::uint64_t>(sub->get_int64());
            }
        }
    }
    return summary;
}

std::string RefusalFrame(const boost::json::value& id, std::string_view code,
                         std::string_view message) {
    // The id is echoed as given, so a null one is sent as null.
    return boost::json::serialize(
        boost::json::object{{"v", protocol::Version},
                            {"id", id},
                            {"ok", false},
                            {"error", boost::json::object{{"code", code}, {"message", message}}}});
}

}  // namespace valskarn::server::net
