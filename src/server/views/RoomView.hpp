#pragma once
// Per-recipient views of a room document: what each player may see of the roles and votes at
// their table, and how a write a client made through its view lands on the stored document.
//
// Roles: a player sees their own; the rest are placeholders that carry exactly what the
// player's role knows of each seat (model/Hidden.hpp). In the Merlin hunt the evil side is
// shown to all, and the Assassin by role; once the game is over every role is shown.
// Team votes: who has voted is shown, how each voted only once everyone has voted (the voter
// always sees their own). Quest votes: the voter sees their own; once the round is finished the
// values are shown, passes first, and never whose they are. The game's record: a seated player
// sees it whole but for the roles, which come at the end. A non-member sees no roles and no
// vote values, and of the record only the teams put forward and the Assassin's pick.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Mutex.hpp"
#include "server/Backend.hpp"

namespace valskarn::server::views {

// The room document as `viewerId` may see it; an empty id is a connection not signed in.
boost::json::object RoomViewFor(const boost::json::object& stored, std::string_view viewerId);

// The document that a write through a view leaves. `shown` is RoomViewFor(stored, viewerId) and
// `written` is `shown` with the writer's changes applied. Hidden values the writer left as they
// were shown get their stored values back; the rest is the writer's. A write that sets a value
// the writer was shown only as a placeholder is refused with "permission denied", whatever the
// stored value: a refusal must not tell a right guess from a wrong one.
boost::json::object MergeWrittenView(const boost::json::object& stored,
                                     const boost::json::object& shown, boost::json::object written,
                                     std::string_view viewerId);

// The views of the room collection; other collections are sent as stored.
struct StoredGame;

class RoomViews : public DocumentView {
public:
    RoomViews();
    ~RoomViews() override;

    Object ViewFor(const Recipient& recipient, const DocumentState& stored) const override;
    // A seated player's user id; empty for everyone else, who all get one view.
    std::optional<std::string> ViewKey(const Recipient& recipient,
                                       const DocumentState& stored) const override;
    Object MergeWrite(const Recipient& writer, const DocumentState& stored, const Object& shown,
                      Object written) const override;

private:
    // The latest version of a document, read once, and the view of those not seated at it.
    struct Version {
        std::int64_t Number = 0;
        std::shared_ptr<const StoredGame> Game;
        valskarn::Mutex Mutex;
        std::optional<Object> StrangerView GUARDED_BY(Mutex);
    };
    static constexpr std::size_t kMaxCachedDocuments = 4096;
    // The version of a stored room, read once for all who ask about it.
    std::shared_ptr<Version> VersionOf(const DocumentState& stored) const;

    mutable Mutex mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<Version>> latest_ GUARDED_BY(mutex_);
};

}  // namespace valskarn::server::views
