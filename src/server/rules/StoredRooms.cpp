/*
 * Turns a document table into a room lookup that answers none both for a missing room and for a
 * read that throws ServiceError.
 */
#include "server/rules/StoredRooms.hpp"

#include "model/FieldPaths.hpp"
#include "protocol/ServiceError.hpp"

namespace valskarn::server::rules {

RoomLookup StoredRoomsOf(DocumentTable& documents) {
    // The lookup keeps a reference, so `documents` must outlive every copy of it.
    return [&documents](std::string_view roomId) -> std::optional<Object> {
        try {
            auto state =
                documents.Get(std::string(model::paths::RoomCollection), std::string(roomId));
            if (!state.Exists) {
                return std::nullopt;
            }
            return std::move(state.Data);
        } catch (const protocol::ServiceError&) {
            return std::nullopt;
        }
    };
}

}  // namespace valskarn::server::rules
