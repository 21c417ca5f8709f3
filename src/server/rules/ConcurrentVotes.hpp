#pragma once
// Votes of one round commute: a player's vote goes onto the list as it stands, whoever voted
// in between. A vote that lost the race to other votes is merged onto them instead of being
// sent back to run again.

#include <optional>
#include <string>
#include <vector>

#include "server/Documents.hpp"

namespace valskarn::server::rules {

// Whether the commit's one write sets a room's vote list ending in a vote in the writer's name.
bool IsLoneVote(const Writer& writer, const std::vector<DocumentWrite>& writes);

// The room data with the writer's vote added onto the list as it stands now: for a commit whose
// one write sets a round's AcceptOrReject or PassFail list to the voters the writer was shown
// (the same voters, in the same order, as the list now begins with) followed by one vote in the
// writer's own name. The vote is made again, by its move's definition, on `now`: that is what
// the voter's transaction leaves when it runs again. None for any other commit, and when the
// vote is refused on `now` (the list holds the writer's vote already, or the phase has moved
// on): the rerun then finds that itself.
std::optional<Object> MergeConcurrentVote(const Writer& writer, const std::string& collection,
                                          const std::string& id, const Object& now,
                                          const std::vector<DocumentWrite>& writes);

// Both, for the document store.
ConflictMerge ConcurrentVoteMerge();

}  // namespace valskarn::server::rules
