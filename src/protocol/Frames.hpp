#pragma once
// The three kinds of frame on a connection, each as an encode/decode pair: requests (client to
// server), responses and events (server to client). One frame is one JSON object in text.

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/ServiceError.hpp"

namespace valskarn::protocol {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

struct Request {
    // An integer the client picks; kept as sent (signed or not) so the response echoes it.
    Value Id;
    std::string Op;
    Object Args;
};

std::string EncodeRequest(const Request& request);
// Parses `text` as one request. Throws a ServiceError (too-large, bad-request) for a frame that
// is none; `id` is then the frame's integer id when it had one, so the refusal can name it.
Request DecodeRequest(std::string_view text, std::size_t maxBytes, Value& id);

struct Response {
    Value Id;
    // The result, or the error the request ended with.
    Value Result;
    std::optional<ServiceError> Error;
};

std::string EncodeResponse(const Response& response);

struct Event {
    std::string Name;
    std::uint64_t Sub = 0;
    // The event's own members (beside "v", "event" and "sub").
    Object Body;
};

std::string EncodeEvent(const Event& event);

// An event's members encoded once, without the braces, for a frame that many listeners receive
// each under its own sub; EncodeEvent then gives the frame the Event overload would.
std::string EncodeEventMembers(const Object& body);
std::string EncodeEvent(std::string_view name, std::uint64_t sub, std::string_view members);

// What the client reads from a server frame: a response, an event, or nothing usable (a
// misbehaving server must not make the client throw on its transport thread).
using ServerFrame = std::variant<std::monostate, Response, Event>;
ServerFrame DecodeServerFrame(std::string_view text);

}  // namespace valskarn::protocol
