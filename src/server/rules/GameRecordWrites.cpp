#include "server/rules/GameRecordWrites.hpp"

#include <boost/json/serialize.hpp>
#include <exception>
#include <utility>

#include "model/FieldPaths.hpp"
#include "model/GameRecordUpdate.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::server::rules {

namespace json = boost::json;

namespace {

// A running game with a record to keep up, seen without reading the whole room: most writes to
// a room (the lobby's, an old game's) have none.
bool KeepsARecord(const json::object& room) {
    const auto* inGame = room.if_contains(model::fields::InGame);
    const auto* gamePlay = room.if_contains(model::fields::GamePlay);
    const auto* record = gamePlay && gamePlay->is_object()
                             ? gamePlay->get_object().if_contains(model::fields::Record)
                             : nullptr;
    return inGame && inGame->is_bool() && inGame->get_bool() && record && record->is_object();
}

}  // namespace

std::optional<json::value> RecordOfCommit(const std::optional<json::object>& stored,
                                          const json::object& written,
                                          const json::object& committed) {
    if (!stored || !KeepsARecord(*stored)) {
        return std::nullopt;
    }
    try {
        const auto before = model::RoomFromJson(*stored);
        auto asWritten = model::RoomFromJson(written);
        auto first = model::RecordAfter(before, asWritten);
        if (!first || !asWritten.GamePlay) {
            return std::nullopt;
        }
        asWritten.GamePlay->Record = std::move(first);
        auto last = model::RecordAfter(asWritten, model::RoomFromJson(committed));
        if (!last || last == before.GamePlay->Record) {
            return std::nullopt;
        }
        return model::ToJson(*last);
    } catch (const std::exception&) {
        // The rules have judged the commit; a record that cannot be derived waits for one that
        // can, which derives everything the room still shows.
        return std::nullopt;
    }
}

void WriteRecordOfCommit(const std::optional<json::object>& stored, const json::object& written,
                         json::object& committed, std::size_t maxBytes) {
    auto record = RecordOfCommit(stored, written, committed);
    auto* gamePlay = committed.if_contains(model::fields::GamePlay);
    if (!record || gamePlay == nullptr || !gamePlay->is_object()) {
        return;
    }
    auto& slot = gamePlay->get_object()[model::fields::Record];
    auto previous = std::exchange(slot, std::move(*record));
    if (json::serialize(committed).size() > maxBytes) {
        slot = std::move(previous);
    }
}

}  // namespace valskarn::server::rules
