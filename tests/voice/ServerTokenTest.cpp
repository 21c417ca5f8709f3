/*
 * Follows voice tokens from the game server to the relay. A player signs in anonymously, is
 * written into a room, and asks for a login and a channel token through the app's functions; the
 * relay then has to accept both. The test runs once for each transport.
 */
#include <gtest/gtest.h>

#include "platform/CloudApp.hpp"
#include "platform/CloudFunctions.hpp"
#include "server/Backend.hpp"
#include "support/TestWorld.hpp"
#include "voice/VoiceTestSupport.hpp"
#include "voice/VoiceTokenSource.hpp"

namespace valskarn::voice {
namespace {

// The app asks the game server for its tokens over its own connection, on either transport.
// The relay runs beside the backend, as valskarn-server runs them.
class ServerTokenTest : public ::testing::TestWithParam<::valskarn::testing::Transport> {
protected:
    ::valskarn::testing::TestWorld world{GetParam(), {.Voice = true}};
};

TEST_P(ServerTokenTest, ASignedInPlayerGetsTokensForTheirRoomOnly) {
    auto& device = world.AddDevice("alice");
    auto app = platform::CloudApp::DefaultInstance(device);
    const auto user = world.Await(app->Auth()->SignInAnonymouslyAsync()).UserId;

    // The room is committed straight to the backend's documents. Its player entry holds the id
    // from the sign-in above, which is what ties this user to ROOM01.
    server::DocumentWrite room;
    room.Collection = "room";
    room.Id = "ROOM01";
    room.Data = boost::json::object{
        {"RoomId", "ROOM01"},
        {"Players", boost::json::array{boost::json::object{{"UserId", user}, {"Name", "Alice"}}}}};
    world.Backend().Documents().Commit({}, {room});

    const auto tokens = ServerTokenSource(app->Functions());
    const auto login = world.Await(tokens({VoiceTokenRequest::Kind::Login, {}})).Token;
    const auto channel = world.Await(tokens({VoiceTokenRequest::Kind::Channel, "ROOM01"})).Token;
    // The player is in no room of this name, so the request has to fail instead of yielding a
    // token.
    EXPECT_THROW(world.Await(tokens({VoiceTokenRequest::Kind::Channel, "ROOM99"})),
                 protocol::ServiceError);

    VoiceIo io;
    testing::RawClient client(io, world.VoicePort());
    client.LoginAndBind(login);
    const auto joined = client.Call("join", {{"channel", "ROOM01"}, {"token", channel}});
    // The single participant is the player who has just joined.
    EXPECT_EQ(joined.at("participants").as_array().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTokenTest, ::valskarn::testing::AllTransports(),
                         ::valskarn::testing::TransportName);

}  // namespace
}  // namespace valskarn::voice
