#include "server/rules/ConcurrentVotes.hpp"

#include "model/FieldPaths.hpp"
#include "model/Moves.hpp"
#include "model/Phase.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::server::rules {

namespace fields = model::fields;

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
    return path.size() == 4 && path[0] == fields::GamePlay && path[1] == fields::GameRounds &&
           (path[3] == fields::AcceptOrReject || path[3] == fields::PassFail);
}

// The vote a lone vote's write makes, re-aimed at whatever the list holds now; none when the
// path names no round by its stored key.
std::optional<model::Move> VoteMove(const Writer& writer, const FieldWrite& field) {
    std::int32_t round = 0;
    try {
        round = std::stoi(field.Path[2]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (model::paths::RoundKey(round) != field.Path[2]) {
        return std::nullopt;
    }
    const bool value = field.Plain.get_array().back().get_object().begin()->value().get_bool();
    if (field.Path[3] == fields::AcceptOrReject) {
        return model::moves::TeamVote{writer.UserId, round, value};
    }
    return model::moves::QuestVote{writer.UserId, round, value};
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
    const FieldPath roundPath(field.Path.begin(), field.Path.end() - 1);
    const auto* round = FindField(now, roundPath);
    if (round == nullptr || !round->is_object()) {
        return std::nullopt;
    }
    const auto* stored = round->get_object().if_contains(field.Path.back());
    static const boost::json::array kNoVotes;
    const boost::json::array* list = &kNoVotes;
    if (stored != nullptr && !stored->is_null()) {
        list = stored->if_array();
        if (list == nullptr) {
            return std::nullopt;
        }
    }
    const std::size_t seen = written->size() - 1;
    if (seen > list->size()) {
        return std::nullopt;  // votes the writer saw are gone: not the same vote any more
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto voter = VoterOf((*list)[i]);
        if (voter.empty() || voter == writer.UserId ||
            (i < seen && VoterOf((*written)[i]) != voter)) {
            return std::nullopt;
        }
    }
    const auto vote = VoteMove(writer, field);
    if (!vote) {
        return std::nullopt;
    }
    // The rerun would make the same vote on the room as it is now.
    try {
        auto merged = model::ApplyToDocument(now, *vote);
        if (!merged.Allowed()) {
            return std::nullopt;  // the rerun meets the refusal itself
        }
        return std::move(merged.Value());
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable room: the rerun reports it
    }
}

ConflictMerge ConcurrentVoteMerge() {
    return {IsLoneVote, MergeConcurrentVote};
}

}  // namespace valskarn::server::rules
