#include "server/rules/GameRecordWrites.hpp"

#include <exception>

#include "model/FieldPaths.hpp"
#include "model/GameRecordUpdate.hpp"
#include "model/RoomJson.hpp"

namespace valskarn::server::rules {

namespace json = boost::json;

std::optional<json::value> RecordOfCommit(const std::optional<json::object>& stored,
                                          const json::object& written,
                                          const json::object& committed) {
    if (!stored) {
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
                         json::object& committed) {
    auto record = RecordOfCommit(stored, written, committed);
    auto* gamePlay = committed.if_contains(model::fields::GamePlay);
    if (record && gamePlay && gamePlay->is_object()) {
        gamePlay->get_object()[model::fields::Record] = std::move(*record);
    }
}

}  // namespace valskarn::server::rules
