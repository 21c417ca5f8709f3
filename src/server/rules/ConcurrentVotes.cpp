/*
 * Rescues a vote that was written against an outdated copy of the room. IsLoneVote recognises a
 * write that does nothing but add the writer's own vote to a vote list, and MergeConcurrentVote
 * appends that vote to the list as it stands now. An empty result means the two versions cannot be
 * reconciled as mere extra votes. ConcurrentVoteMerge hands out both functions as a pair.
 */
#include "server/rules/ConcurrentVotes.hpp"

#include "model/FieldPaths.hpp"

namespace valskarn::server::rules {

namespace {

// The voter an element of a vote list names; empty when it is no single-voter record.
std::string_view VoterOf(const Value& element) {
    const auto* vote = element.if_object();
    if (vote == nullptr || vote->size() != 1) {
        return {};
    }
    return vote->begin()->key();
}

// The vote list a field path names: GamePlay.GameRounds.<round>.(AcceptOrReject|PassFail).
bool IsVoteList(const FieldPath& path) {
    return path.size() == 4 && path[0] == "GamePlay" && path[1] == "GameRounds" &&
           (path[3] == "AcceptOrReject" || path[3] == "PassFail");
}

}  // namespace

bool IsLoneVote(const Writer& writer, const std::vector<DocumentWrite>& writes) {
    if (writer.UserId.empty() || writes.size() != 1 ||
        writes.front().Collection != model::paths::RoomCollection ||
        writes.front().Action != DocumentWrite::Kind::Update || writes.front().Fields.size() != 1) {
        return false;
    }
    const auto& field = writes.front().Fields.front();
    const auto* written = field.Plain.if_array();
    if (field.IsIncrement || !IsVoteList(field.Path) || written == nullptr || written->empty()) {
        return false;
    }
    // The client sends the whole list, so its own vote must be the last element, as in [{"a":
    // true}, {"b": false}] written by b.
    const auto& added = written->back();
    return VoterOf(added) == writer.UserId && added.get_object().begin()->value().is_bool();
}

std::optional<Object> MergeConcurrentVote(const Writer& writer, const std::string& collection,
                                          const std::string&, const Object& now,
                                          const std::vector<DocumentWrite>& writes) {
    if (collection != model::paths::RoomCollection || !IsLoneVote(writer, writes)) {
        return std::nullopt;
    }
    const auto& field = writes.front().Fields.front();
    const auto* written = field.Plain.if_array();
    const auto& added = written->back();
    const FieldPath roundPath(field.Path.begin(), field.Path.end() - 1);
    const auto* round = FindField(now, roundPath);
    if (round == nullptr || !round->is_object()) {
        return std::nullopt;
    }
    const auto* stored = round->get_object().if_contains(field.Path.back());
    static const boost::json::array kNoVotes;
    const boost::json::array* list = &kNoVotes;
    // A missing or null list counts as empty, so the first vote of a round can be merged too.
    if (stored != nullptr && !stored->is_null()) {
        list = stored->if_array();
        if (list == nullptr) {
            return std::nullopt;
        }
    }
    // All but the last element are votes the writer had seen. If c sends [a, c] while [a, b] is
    // stored, `seen` is 1, a matches, b is new, and the result is [a, b, c].
    const std::size_t seen = written->size() - 1;
    if (seen > list->size()) {
        return std::nullopt;  // votes the writer saw are gone: not the same vote any more
    }
    // Gives up on an unreadable entry, a vote the writer already has, or a seen voter out of
    // place. Only the voters are compared; the stored votes keep their values.
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto voter = VoterOf((*list)[i]);
        if (voter.empty() || voter == writer.UserId ||
            (i < seen && VoterOf((*written)[i]) != voter)) {
            return std::nullopt;
        }
    }
    // Starting from `now` keeps every other change made meanwhile; the round was found above, so
    // the path to it exists.
    Object merged = now;
    auto& target = merged.at("GamePlay")
                       .as_object()
                       .at("GameRounds")
                       .as_object()
                       .at(field.Path[2])
                       .as_object()[field.Path.back()];
    boost::json::array votes = *list;
    votes.push_back(added);
    target = std::move(votes);
    return merged;
}

ConflictMerge ConcurrentVoteMerge() {
    return {IsLoneVote, MergeConcurrentVote};
}

}  // namespace valskarn::server::rules
