/*
 * Builds the dotted paths that reach one field of one round; the per-field helpers go through
 * RoundField, so the path's shape is set in one place.
 */
#include "model/FieldPaths.hpp"

namespace valskarn::model::paths {

std::string RoundKey(std::int32_t round) {
    // No range check here: keeping to existing rounds is the caller's part.
    return std::to_string(round);
}

std::string RoundField(std::int32_t round, std::string_view field) {
    std::string path = "GamePlay.GameRounds.";
    path += RoundKey(round);
    path += '.';
    path += field;
    return path;
}

std::string SelectedPlayers(std::int32_t round) {
    return RoundField(round, fields::SelectedPlayers);
}
std::string SelectFinished(std::int32_t round) {
    return RoundField(round, fields::SelectFinished);
}
std::string AcceptOrReject(std::int32_t round) {
    return RoundField(round, fields::AcceptOrReject);
}
std::string PassFail(std::int32_t round) {
    return RoundField(round, fields::PassFail);
}
std::string SkipCount(std::int32_t round) {
    return RoundField(round, fields::SkipCount);
}

}  // namespace valskarn::model::paths
