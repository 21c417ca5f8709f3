/*
 * Turns requests, responses and events into JSON text and back. The two readers treat bad input
 * differently: DecodeRequest throws a ServiceError that says what is wrong, while
 * DecodeServerFrame returns an empty variant for text it cannot use. An event frame is built
 * either whole from an Event, or around members that EncodeEventMembers has written out
 * beforehand.
 */
#include "protocol/Frames.hpp"

#include "protocol/Names.hpp"

namespace valskarn::protocol {

namespace {

// Goes by how the number is stored, so an id written as 1.0 is a double and is refused.
bool IsInteger(const Value& value) {
    return value.is_int64() || value.is_uint64();
}

// A listener or request number from a server frame; none for anything but a whole number that
// fits.
std::optional<std::uint64_t> FrameNumber(const Value* number) {
    if (number == nullptr || !number->is_number()) {
        return std::nullopt;
    }
    boost::system::error_code error;
    // The conversion must be exact: 3 and 3.0 both give 3, while -1 and 2.5 set the error.
    const auto converted = number->to_number<std::uint64_t>(error);
    if (error) {
        return std::nullopt;
    }
    return converted;
}

// A missing member and one of another type both read as empty text, so decoding an error never
// fails on its shape.
std::string TextOf(const Object& object, std::string_view key) {
    const auto* found = object.if_contains(key);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

ServiceError DecodeError(const Object& frame) {
    const auto* error = frame.if_contains("error");
    if (error == nullptr || !error->is_object()) {
        return {ErrorCode::Internal, "The server gave no reason"};
    }
    const auto& members = error->get_object();
    // A code of a later version still fails the request; its message tells what happened.
    const auto code = ErrorCodeNamed(TextOf(members, "code")).value_or(ErrorCode::Internal);
    return {code, TextOf(members, "message")};
}

}  // namespace

std::string EncodeRequest(const Request& request) {
    return boost::json::serialize(
        Object{{"v", Version}, {"id", request.Id}, {"op", request.Op}, {"args", request.Args}});
}

Request DecodeRequest(std::string_view text, std::size_t maxBytes, Value& id) {
    // Cleared first, so a frame refused before its id is read leaves null here and not the
    // caller's earlier value.
    id = nullptr;
    // Checked before parsing, so an oversized frame costs no parse.
    if (text.size() > maxBytes) {
        throw ServiceError(ErrorCode::TooLarge,
                           "The frame exceeds " + std::to_string(maxBytes) + " bytes");
    }
    boost::system::error_code parseError;
    Value parsed = boost::json::parse(text, parseError);
    if (parseError) {
        throw BadRequest("The frame is not JSON: " + parseError.message());
    }
    if (!parsed.is_object()) {
        throw BadRequest("A request frame must be a map");
    }
    auto& frame = parsed.get_object();
    Request request;
    // The id is read ahead of "op" and "args", so that a refusal over either of those can still be
    // matched to its request.
    if (const auto* given = frame.if_contains("id"); given && IsInteger(*given)) {
        id = *given;
        request.Id = *given;
    } else {
        throw BadRequest("A request needs an integer \"id\"");
    }
    const auto* op = frame.if_contains("op");
    if (op == nullptr) {
        throw BadRequest("The argument \"op\" is missing");
    }
    if (!op->is_string()) {
        throw BadRequest("The argument \"op\" must be a string");
    }
    request.Op = std::string(op->get_string());
    // "args" may be left out, which leaves an empty map; a null or a list is refused.
    if (auto* args = frame.if_contains("args")) {
        if (!args->is_object()) {
            throw BadRequest("\"args\" must be a map");
        }
        request.Args = std::move(args->get_object());
    }
    return request;
}

std::string EncodeResponse(const Response& response) {
    if (response.Error) {
        return boost::json::serialize(Object{
            {"v", Version},
            {"id", response.Id},
            {"ok", false},
            {"error",
             Object{{"code", response.Error->CodeName()}, {"message", response.Error->what()}}}});
    }
    return boost::json::serialize(
        Object{{"v", Version}, {"id", response.Id}, {"ok", true}, {"result", response.Result}});
}

std::string EncodeEvent(const Event& event) {
    Object frame{{"v", Version}, {"event", event.Name}, {"sub", event.Sub}};
    for (const auto& member : event.Body) {
        // emplace keeps a key that is already there, so a body member called "sub" cannot replace
        // the listener number.
        frame.emplace(member.key(), member.value());
    }
    return boost::json::serialize(frame);
}

std::string EncodeEventMembers(const Object& body) {
    Object members;
    members.reserve(body.size());
    for (const auto& member : body) {
        // As in EncodeEvent, the frame's own members win.
        if (member.key() != "v" && member.key() != "event" && member.key() != "sub") {
            members.emplace(member.key(), member.value());
        }
    }
    auto text = boost::json::serialize(members);
    // Cuts off the outer braces: {"a":1} becomes "a":1, and an empty body, written {}, becomes
    // empty text.
    return text.substr(1, text.size() - 2);
}

std::string EncodeEvent(std::string_view name, std::uint64_t sub, std::string_view members) {
    // The name is serialized as a JSON string to get its quotes and escapes. With sub 7 and
    // members "a":1 the frame ends in "sub":7,"a":1}.
    std::string frame = R"({"v":)" + std::to_string(Version) + R"(,"event":)" +
                        boost::json::serialize(boost::json::string(name)) + R"(,"sub":)" +
                        std::to_string(sub);
    // Without members the comma must go too, or the frame would not be valid JSON.
    if (!members.empty()) {
        frame += ',';
        frame += members;
    }
    frame += '}';
    return frame;
}

ServerFrame DecodeServerFrame(std::string_view text) {
    boost::system::error_code error;
    // Stored data nests deeper than one request may: a reply dropped here would never settle.
    boost::json::parse_options options;
    options.max_depth = 1024;
    Value parsed = boost::json::parse(text, error, {}, options);
    if (error || !parsed.is_object()) {
        return {};
    }
    auto& frame = parsed.get_object();
    // The presence of "event" decides the kind, so a frame that also has an "id" is still read as
    // an event.
    if (const auto* name = frame.if_contains("event")) {
        const auto sub = FrameNumber(frame.if_contains("sub"));
        if (!sub || !name->is_string()) {
            return {};
        }
        Event event{std::string(name->get_string()), *sub, {}};
        for (auto& member : frame) {
            if (member.key() != "v" && member.key() != "event" && member.key() != "sub") {
                event.Body.emplace(member.key(), std::move(member.value()));
            }
        }
        return event;
    }
    const auto id = FrameNumber(frame.if_contains("id"));
    if (!id) {
        return {};
    }
    Response response;
    response.Id = *id;
    const auto* ok = frame.if_contains("ok");
    // Anything but a true "ok" counts as failure, even a missing one, so the request ends with an
    // error. A success without "result" leaves the result null.
    if (ok != nullptr && ok->is_bool() && ok->get_bool()) {
        if (auto* result = frame.if_contains("result")) {
            response.Result = std::move(*result);
        }
    } else {
        response.Error = DecodeError(frame);
    }
    return response;
}

}  // namespace valskarn::protocol
