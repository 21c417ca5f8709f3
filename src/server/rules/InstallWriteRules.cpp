/*
 * Connects the write rules, the server's own additions and the users' write budget to a backend's
 * document store, tree and functions. A document write is stamped if it creates a room, judged,
 * and only then given the server's moves and the game record. A tree write has its server times
 * filled in and is then judged. The checks receive the new value by reference, so what they leave
 * in it is what goes on, and they refuse by throwing a ServiceError.
 */
#include "server/rules/InstallWriteRules.hpp"

#include "model/FieldPaths.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "server/rules/AutomaticMoves.hpp"
#include "server/rules/ConcurrentVotes.hpp"
#include "server/rules/DocumentRules.hpp"
#include "server/rules/GameRecordWrites.hpp"
#include "server/rules/StoredRooms.hpp"
#include "server/rules/TreeRules.hpp"

namespace valskarn::server::rules {

using protocol::ErrorCode;
using protocol::ServiceError;

namespace {

Caller CallerOf(const Writer& writer) {
    return {writer.UserId, writer.IsOperator};
}

void Enforce(const RuleVerdict& verdict) {
    if (!verdict.IsAllowed()) {
        throw ServiceError(ErrorCode::PermissionDenied, verdict.Message());
    }
}

// The cast cuts off the fraction, so a time 1.9 seconds after the epoch gives 1.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Writes of users who are not signed in are refused by the rules themselves.
WriteAdmission BudgetOf(Backend& backend) {
    // The lambda holds references into the backend, so it must not be used after the backend is
    // gone. The refusal is counted before the throw, which leaves the function.
    return [&budget = backend.Budget(), &metrics = backend.Metrics()](const std::string& userId) {
        if (!userId.empty() && !budget.TryTake(userId)) {
            metrics.BudgetRefused("user-writes", userId);
            throw ServiceError(ErrorCode::ResourceExhausted,
                               "too many writes in a short time; slow down");
        }
    };
}

}  // namespace

void InstallWriteRules(Backend& backend) {
    const auto now = backend.Options().Now;
    auto& functions = backend.Functions();
    auto& peers = backend.Peers();
    // The claim never calls back into the document store, whose lock is held here.
    const auto maxDocumentBytes = backend.Options().MaxDocumentBytes;
    backend.Documents().SetWriteCheck([now, &functions, &peers, maxDocumentBytes](
                                          const Writer& writer, const std::string& collection,
                                          const std::string& id,
                                          const std::optional<Object>& before, Object& after) {
        // No earlier document means the room is being created. Its creation time is set from the
        // server's clock, over whatever the client sent, and before the rules see the document.
        if (collection == model::paths::RoomCollection && !before) {
            after[model::paths::CreatedAt] = UnixSeconds(now());
            // An operator is exempt and spends nothing, as the first test ends the condition. For
            // others the allowance belongs to the connection and is taken before the rules judge,
            // so a creation they then refuse has still used it.
            if (!writer.IsOperator && !peers.TryTake(PeerSpend::RoomCreation, writer.Connection)) {
                throw ServiceError(ErrorCode::ResourceExhausted,
                                   "too many rooms created in a short time; slow down");
            }
        }
        const RoomIdClaim claim = [&functions](std::string_view roomId, std::string_view userId) {
            return functions.ClaimIssuedRoomId(std::string(roomId), std::string(userId));
        };
        // The rules must see the client's own result. Run after the server's moves, they would
        // hold the client to changes it did not make.
        Enforce(CheckDocumentWrite(CallerOf(writer), collection, id, before, after, claim));
        if (collection == model::paths::RoomCollection) {
            if (auto moved = AfterServerMoves(after)) {
                // `after` is still the room as the client wrote it and `moved` the room to be
                // stored; the record needs both, so `after` is replaced only afterwards.
                WriteRecordOfCommit(before, after, *moved, maxDocumentBytes);
                after = std::move(*moved);
            } else {
                // With no server move the same object is both the written and the committed room.
                // That works because the record is fully derived before it is put into the object.
                WriteRecordOfCommit(before, after, after, maxDocumentBytes);
            }
        }
    });
    backend.Documents().SetConflictMerge(ConcurrentVoteMerge());
    // The tree checks run under the tree's lock and read documents: the document store never
    // calls into the tree, so the two locks are always taken in this order.
    const auto rooms = StoredRoomsOf(backend.Documents());
    const auto skew = backend.Options().ChatKeyClockSkew;
    const auto ahead = backend.Options().ChatKeyAhead;
    // A context is built for every check, so the time in it is that of the write and not of the
    // installation.
    const auto contextNow = [rooms, now, skew, ahead] {
        return TreeRuleContext{rooms, now(), skew, ahead};
    };
    backend.Tree().SetWriteChecks(
        [contextNow](const Writer& writer, const std::string& path, const Value& before,
                     Value& after) {
            const auto context = contextNow();
            // Stamping comes before judging so that the rules see the values to be stored, and
            // both use the one time in `context`, so they cannot disagree about the present.
            StampServerTimes(path, after, UnixSeconds(context.Now));
            Enforce(CheckTreeWrite(CallerOf(writer), path, before, after, context));
        },
        [contextNow](const Writer& writer, const std::string& path) {
            Enforce(CheckTreeDisconnectRemoval(CallerOf(writer), path, contextNow()));
        });
    // The same budget stands behind all three, so a user's document writes, tree writes and
    // function calls draw on one allowance.
    const auto admission = BudgetOf(backend);
    backend.Documents().SetWriteAdmission(admission);
    backend.Tree().SetWriteAdmission(admission);
    functions.SetCallAdmission(admission);
}

}  // namespace valskarn::server::rules
