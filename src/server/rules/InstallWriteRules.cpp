#include "server/rules/InstallWriteRules.hpp"

#include "model/FieldPaths.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "server/rules/DocumentRules.hpp"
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

// The stored room document for the tree rules. A name that cannot be a document id names no
// room.
RoomLookup RoomsOf(DocumentTable& documents) {
    return [&documents](std::string_view roomId) -> std::optional<Object> {
        try {
            auto state =
                documents.Get(std::string(model::paths::RoomCollection), std::string(roomId));
            if (!state.Exists) {
                return std::nullopt;
            }
            return std::move(state.Data);
        } catch (const ServiceError&) {
            return std::nullopt;
        }
    };
}

}  // namespace

void InstallWriteRules(Backend& backend) {
    backend.Documents().SetWriteCheck([](const Writer& writer, const std::string& collection,
                                         const std::string& id, const std::optional<Object>& before,
                                         const Object& after) {
        Enforce(CheckDocumentWrite(CallerOf(writer), collection, id, before, after));
    });
    // The tree checks run under the tree's lock and read documents: the document store never
    // calls into the tree, so the two locks are always taken in this order.
    auto rooms = RoomsOf(backend.Documents());
    backend.Tree().SetWriteChecks(
        [rooms](const Writer& writer, const std::string& path, const Value& before,
                const Value& after) {
            Enforce(CheckTreeWrite(CallerOf(writer), path, before, after, rooms));
        },
        [rooms](const Writer& writer, const std::string& path) {
            Enforce(CheckTreeDisconnectRemoval(CallerOf(writer), path, rooms));
        });
}

}  // namespace valskarn::server::rules
