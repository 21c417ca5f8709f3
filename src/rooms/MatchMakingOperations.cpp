/*
 * Lists public rooms with their live player counts and marks the signed-in user as online. Room
 * data comes from the document store, while presence is counted in the realtime database, one
 * transaction per room. A room that cannot be turned into a row is logged and skipped, so it does
 * not spoil the list. Both public tasks sign in anonymously first when there is no current user.
 */
#include "rooms/MatchMakingOperations.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "core/ErrorText.hpp"
#include "model/FieldPaths.hpp"
#include "model/Phase.hpp"
#include "platform/CloudApp.hpp"
#include "protocol/Tree.hpp"
#include "rooms/Keys.hpp"

namespace valskarn::rooms {

namespace {

// Stores the number of children each time it runs and leaves the data as it is.
platform::TransactionHandler CountingHandler(std::shared_ptr<std::atomic<std::int32_t>> count) {
    // The lambda holds its own reference to the counter, so a late run still has somewhere to
    // write. Each run overwrites the count instead of adding to it, so a retry does not count
    // players twice.
    return [count](platform::MutableData& data) {
        count->store(static_cast<std::int32_t>(data.ChildrenCount()));
        return platform::TransactionResult::Success();
    };
}

}  // namespace

// Instances are made through make_shared because the coroutines call shared_from_this, which needs
// an owning shared_ptr.
std::shared_ptr<MatchMakingOperations> MatchMakingOperations::getOperations(DeviceContext& device) {
    return device.GetOrCreate<MatchMakingOperations>(
        [&device] { return std::make_shared<MatchMakingOperations>(device); });
}

std::shared_ptr<MatchMakingOperations> MatchMakingOperations::getOperations() {
    return getOperations(DeviceContext::Current());
}

MatchMakingOperations::MatchMakingOperations(DeviceContext& device) : device_(&device) {
    const auto app = platform::CloudApp::DefaultInstance(device);
    mDatabaseRef_ = app->Realtime()->RootReference();
    auth_ = app->Auth();
    // The order matters: the document store is taken from the room operation, and the collection
    // from that store.
    roomOperation_ = RoomOperation::Instance(device);
    documentStore_ = roomOperation_->documentStore();
    roomCollectionRef_ = documentStore_->Collection(std::string(model::paths::RoomCollection));
}

Task<std::vector<model::PublicRoom>> MatchMakingOperations::GetPublicRooms(std::int32_t limit) {
    // Keeps this object alive while the coroutine is suspended, even if the caller drops its own
    // reference.
    auto self = shared_from_this();
    if (!auth_->CurrentUser()) {
        co_await roomOperation_->signInAnonymously();
    }
    // Ordered by creation time and cut from the end, so a limit of 20 gives the 20 newest public
    // rooms.
    const auto documents =
        co_await roomCollectionRef_.WhereEqualTo(std::string(model::paths::OptionsPublic), true)
            .OrderBy(std::string(model::paths::CreatedAt))
            .LimitToLast(limit)
            .GetSnapshotAsync();

    std::vector<model::PublicRoom> rooms;
    for (const auto& document : documents) {
        std::exception_ptr failure;
        try {
            // Rooms are built one after another, each waiting for its own presence count, so the
            // time taken grows with the limit.
            rooms.push_back(co_await BuildPublicRoom(document));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            device_->Log().LogError("Public room " + document.Id +
                                    " left out: " + ErrorText(failure));
        }
    }
    // Stable: rooms with equal counts keep the query's order, older first.
    std::stable_sort(rooms.begin(), rooms.end(),
                     [](const model::PublicRoom& a, const model::PublicRoom& b) {
                         // Fewest online first: counts 3, 0, 3 come out as 0, 3, 3, with the two
                         // 3s in their former order.
                         return a.OnlineCount < b.OnlineCount;
                     });
    co_return rooms;
}

// The snapshot is taken by value, so the coroutine frame owns it across the wait below. Throws for
// a room without owner or player list, which the caller turns into a skipped row.
Task<model::PublicRoom> MatchMakingOperations::BuildPublicRoom(
    platform::DocumentSnapshot document) {
    auto self = shared_from_this();
    const model::Room room = document.ToRoom();
    if (!room.RoomOwner) {
        throw std::runtime_error("the room has no owner");
    }
    if (!room.Players) {
        throw std::runtime_error("the room has no player list");
    }
    model::PublicRoom row;
    row.OwnerName = room.RoomOwner->Name;
    row.PlayersCount = static_cast<std::int32_t>(room.Players->size());
    // PlayersCount is the size of the stored list, OnlineCount the presence entries: five players
    // with two connected give 5 and 2. A room id that is no safe key throws here, before any path
    // is built from it.
    row.OnlineCount = co_await CountOnline(room.RoomId);
    row.RoomId = room.RoomId;
    row.InGame = room.InGame;
    try {
        const auto status = model::getGameRoundStatus(room);
        row.Finished = status == model::GameRoundStatus::GOOD_TEAM_WINS ||
                       status == model::GameRoundStatus::BAD_TEAM_WINS;
    } catch (const model::RoomStateError&) {
        // A game state the phase cannot be read from is shown as a game in progress.
    }
    row.CreatedAt = room.CreatedAt;
    row.Players = *room.Players;
    co_return row;
}

Task<std::int32_t> MatchMakingOperations::CountOnline(std::string roomId) {
    auto self = shared_from_this();
    const auto players =
        mDatabaseRef_.Child(protocol::tree::PresencePlayers(CheckedKey("room id", roomId)));
    // A transaction that leaves the data as it is serves as a fresh read; the handler may run
    // more than once, and its last run counts.
    auto count = std::make_shared<std::atomic<std::int32_t>>(0);
    co_await players.RunTransaction(CountingHandler(count));
    co_return count->load();
}

// Failures are logged and not passed on, so a caller that awaits this cannot tell whether the
// entry was written.
Task<void> MatchMakingOperations::MakeUserOnline() {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await WriteUserOnline();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        device_->Log().LogError("MakeUserOnline failed: " + ErrorText(failure));
    }
}

Task<void> MatchMakingOperations::WriteUserOnline() {
    auto self = shared_from_this();
    if (!auth_->CurrentUser()) {
        co_await auth_->SignInAnonymouslyAsync();
    }
    // Read again, as the sign-in above may have just set the user.
    const auto user = auth_->CurrentUser();
    if (!user) {
        throw std::runtime_error("No user is signed in");
    }
    const auto entry =
        mDatabaseRef_.Child(protocol::tree::OnlineEntry(CheckedKey("user id", user->UserId)));
    co_await entry.SetValueAsync(true);
    // Registers the removal ahead of time, to run when the connection ends, so a client that
    // vanishes need not clear its own entry.
    co_await entry.GetOnDisconnect().RemoveValue();
}

}  // namespace valskarn::rooms
