// A bounded fuzz run over the request decoding: valid frames mutated at the byte and at the
// value level, with a fixed seed. Every frame must be answered exactly once, without a crash,
// and a frame that is no request must be refused.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>

#include "protocol/Frames.hpp"
#include "server/Backend.hpp"
#include "server/Session.hpp"

namespace valskarn::server::net {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Fourteen requests, each with a different op and each with v, id, op and args at the top. The
// mutations start from these, so a damaged frame is often still close enough to a real request to
// get past the JSON parsing and into the checks behind it.
std::vector<object> SeedRequests() {
    auto request = [](std::int64_t id, const char* op, object args) {
        return object{{"v", 1}, {"id", id}, {"op", op}, {"args", std::move(args)}};
    };
    return {
        request(1, "ping", {}),
        request(2, "doc.get", {{"collection", "room"}, {"id", "ABC123"}}),
        request(3, "doc.set", {{"collection", "room"}, {"id", "ABC123"}, {"data", {{"N", 1}}}}),
        request(4, "doc.update",
                {{"collection", "room"},
                 {"id", "ABC123"},
                 {"update", array{object{{"path", "A.B"}, {"increment", 1}}}}}),
        request(
            5, "doc.commit",
            {{"reads", array{object{{"collection", "room"}, {"id", "X"}, {"version", 0}}}},
             {"writes", array{object{{"collection", "room"}, {"id", "X"}, {"set", object{}}}}}}),
        request(6, "doc.query",
                {{"collection", "room"},
                 {"where", {{"path", "Options.Public"}, {"value", true}}},
                 {"orderBy", "CreatedAt"},
                 {"limitToLast", 10}}),
        request(7, "doc.listen", {{"sub", 1}, {"collection", "room"}, {"id", "ABC123"}}),
        request(8, "tree.set", {{"path", "chat/public/k1"}, {"value", {{"text", "hi"}}}}),
        request(9, "tree.update", {{"path", "room/R"}, {"children", {{"public", true}}}}),
        request(10, "tree.cas", {{"path", "x"}, {"expected", nullptr}, {"value", 1}}),
        request(11, "tree.listenChildAdded",
                {{"sub", 2}, {"path", "chat/public"}, {"limitToLast", 5}}),
        request(12, "unlisten", {{"sub", 1}}),
        request(13, "fn.call", {{"name", "generateRoomId"}, {"arguments", {{"userid", "u"}}}}),
        request(14, "auth.resume", {{"token", "not-a-token"}}),
    };
}

// One branch for each kind of JSON value, so that a member can turn into a kind its reader does
// not expect.
value RandomValue(std::mt19937& random) {
    switch (random() % 7) {
        case 0:
            return nullptr;
        case 1:
            return random() % 2 == 0;
        case 2:
            // The cast comes first so that the subtraction is signed: a draw of 0 gives
            // -2147483648, and the largest 32-bit draw gives 2147483647.
            return static_cast<std::int64_t>(random()) - (1LL << 31);
        case 3:
            return 1.5;
        case 4:
            return value(boost::json::string("s" + std::to_string(random() % 100)));
        case 5:
            return array{1, "two", nullptr};
        default:
            return object{{"k", random() % 3}};
    }
}

// Replaces one value somewhere in the tree, or drops one member.
void MutateValue(value& node, std::mt19937& random, int depth = 0) {
    // An object picks one member and replaces it, drops it or goes down into it, a third of the
    // time each. A scalar, an empty container or anything at depth 4 falls through to the last
    // line and is replaced whole. The request itself has four members, so at this level the frame
    // stays an object.
    if (auto* members = node.if_object(); members && !members->empty() && depth < 4) {
        auto it = std::next(members->begin(), static_cast<long>(random() % members->size()));
        switch (random() % 3) {
            case 0:
                it->value() = RandomValue(random);
                return;
            case 1:
                members->erase(it);
                return;
            default:
                MutateValue(it->value(), random, depth + 1);
                return;
        }
    }
    // An array keeps its length: one element is changed in place, none is dropped.
    if (auto* items = node.if_array(); items && !items->empty() && depth < 4) {
        MutateValue((*items)[random() % items->size()], random, depth + 1);
        return;
    }
    node = RandomValue(random);
}

std::string MutateBytes(std::string text, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    // An earlier edit can leave the text empty, and the modulo below would then divide by zero.
    // The empty frame is still sent.
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const auto at = random() % text.size();
        switch (random() % 4) {
            case 0:
                text[at] = static_cast<char>(random() % 256);
                break;
            case 1:
                // May ask for more than is left; erase then stops at the end of the text.
                text.erase(at, 1 + random() % 8);
                break;
            case 2:
                // Nine characters, the last two a backslash and the digit 0; the modulo keeps the
                // terminating null out.
                text.insert(at, 1, "{}[]\":,\\0"[random() % 9]);
                break;
            default:
                text.resize(at);
                break;
        }
    }
    return text;
}

TEST(FrameFuzzTest, MutatedFramesAreEachAnsweredOnce) {
    auto backend = std::make_shared<Backend>();
    std::vector<std::string> sent;
    // Malformed frames come in long runs here: the connection must stay to count answers.
    SessionLimits limits;
    limits.MaxBadFrames = 1 << 20;
    Session session(
        backend, [&](std::string frame) { sent.push_back(std::move(frame)); }, limits);
    session.HandleFrame(R"({"v":1,"id":0,"op":"hello","args":{"protocol":1}})");

    // The numbers are used only through modulo, not through library distributions, whose results
    // differ between implementations, so a failing frame comes up again at the same step.
    std::mt19937 random(20261223);
    const auto seeds = SeedRequests();
    constexpr int kFrames = 4000;
    for (int i = 0; i < kFrames; ++i) {
        // A copy, so that mutations do not pile up on the seed from one round to the next.
        value request = seeds[random() % seeds.size()];
        std::string frame;
        if (random() % 2 == 0) {
            MutateValue(request, random);
            frame = boost::json::serialize(request);
        } else {
            frame = MutateBytes(boost::json::serialize(request), random);
        }
        sent.clear();
        // The test decodes the frame itself to learn what to expect: whether it is a request, and
        // which id the answer must carry. The id starts as null and keeps whatever the decoder had
        // stored before it threw.
        value id;
        bool isRequest = true;
        try {
            protocol::DecodeRequest(frame, backend->Options().MaxFrameBytes, id);
        } catch (const protocol::ServiceError&) {
            isRequest = false;
        }
        ASSERT_NO_THROW(session.HandleFrame(frame)) << frame;

        int responses = 0;
        bool ok = false;
        for (const auto& out : sent) {
            const auto reply = boost::json::parse(out).as_object();
            // Events pushed to a listener are not answers and do not count.
            if (reply.contains("event")) {
                continue;
            }
            ++responses;
            ok = reply.at("ok").as_bool();
            EXPECT_EQ(reply.at("id"), id) << frame;
            if (!ok) {
                EXPECT_FALSE(reply.at("error").at("message").as_string().empty()) << frame;
            }
        }
        ASSERT_EQ(responses, 1) << frame;
        // Checked one way only: a well-formed request may still be refused for what it asks, such
        // as resuming with a bad token.
        if (!isRequest) {
            EXPECT_FALSE(ok) << "a frame that is no request was accepted: " << frame;
        }
    }
    // After all the damaged frames the same session must still answer a plain ping, here one
    // without args, with a single frame.
    sent.clear();
    session.HandleFrame(R"({"v":1,"id":99999,"op":"ping"})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(boost::json::parse(sent.front()).at("ok"), true);
}

}  // namespace
}  // namespace valskarn::server::net
