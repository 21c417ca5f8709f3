#pragma once
// The moves of a game on one room document, and the start and stop of a game through the server
// functions. The service owns no game state: every move reads or writes the room document, and
// callers learn the outcome from their document listener. One instance per device, re-aimed at
// a room each time a table opens.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DeviceContext.hpp"
#include "core/Task.hpp"
#include "model/Room.hpp"
#include "platform/CloudFunctions.hpp"
#include "platform/DocumentStore.hpp"

namespace valskarn::game {

class GameOperations : public std::enable_shared_from_this<GameOperations> {
public:
    // The device's instance aimed at `RoomId`, with the document store of the device's current
    // room service.
    static std::shared_ptr<GameOperations> GetGameOperations(DeviceContext& device,
                                                             std::string RoomId);
    static std::shared_ptr<GameOperations> GetGameOperations(std::string RoomId);

    // Use GetGameOperations; public only for make_shared.
    GameOperations(DeviceContext& device, std::string roomId,
                   std::shared_ptr<platform::DocumentStore> documentStore);

    Task<platform::Value> StartGame();
    Task<platform::Value> StopGame();

    // Team and votes. A second vote by the same user logs "Already voted" and changes nothing;
    // so does a vote the stored room no longer takes (another round in play, or the round past
    // that vote's phase), with its own log line.
    Task<void> SelectPlayers(std::vector<std::string> userIds, std::int32_t round);
    Task<void> SelectPlayersFinished(bool finished, std::int32_t round, std::string userId);
    Task<void> AcceptOrReject(std::int32_t round, std::string userId, bool accept);
    Task<void> PassOrFail(std::int32_t round, std::string userId, bool pass);

    // Round advance and the skip cycle.
    Task<void> SetCurrentRound(std::int32_t round);

    // The Merlin endgame.
    Task<void> MerlinSelect(std::string merlinId);
    Task<void> MerlinSelectConfirm(bool confirm);

    std::string roomId() const;
    platform::DocumentReference roomDocumentRef() const;

private:
    enum class VoteKind { TeamVote, QuestVote };

    void AimAt(std::string roomId, std::shared_ptr<platform::DocumentStore> documentStore);
    Task<platform::Value> CallWithRoom(std::string_view function);

    Task<void> SelectPlayersBody(platform::Transaction& transaction,
                                 platform::DocumentReference document,
                                 std::vector<std::string> userIds, std::int32_t round);
    Task<void> SelectFinishedBody(platform::Transaction& transaction,
                                  platform::DocumentReference document, bool finished,
                                  std::int32_t round, std::string userId);
    Task<void> Vote(VoteKind kind, std::int32_t round, std::string userId, bool value);
    Task<void> VoteBody(platform::Transaction& transaction, platform::DocumentReference document,
                        VoteKind kind, std::int32_t round, std::string userId, bool value);

    DeviceContext* device_;
    std::shared_ptr<platform::CloudFunctions> functions_;

    // Re-aimed on the main thread while moves may be running elsewhere.
    mutable std::mutex mutex_;
    std::string roomId_;
    std::shared_ptr<platform::DocumentStore> documentStore_;
    platform::DocumentReference roomDocumentRef_;
};

}  // namespace valskarn::game
