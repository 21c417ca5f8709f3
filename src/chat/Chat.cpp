/*
 * Converts a chat message to its stored JSON map and back. Reading goes through one lookup that
 * treats a null value like a missing key, so both leave the default in place, while a value of the
 * wrong type throws.
 */
#include "chat/Chat.hpp"

#include <stdexcept>

namespace valskarn::chat {

namespace {

const boost::json::value* Field(const boost::json::object& record, const char* key) {
    const auto* found = record.if_contains(key);
    return found == nullptr || found->is_null() ? nullptr : found;
}

std::string StringField(const boost::json::object& record, const char* key) {
    const auto* value = Field(record, key);
    if (value == nullptr) {
        return {};
    }
    if (!value->is_string()) {
        throw std::invalid_argument(std::string("Chat field ") + key + " is not a string");
    }
    return std::string(value->as_string());
}

}  // namespace

boost::json::object ToJson(const Chat& chat) {
    // Boost.JSON objects keep insertion order, so these assignments fix the order of the keys.
    boost::json::object record;
    record["CreatedAt"] = chat.CreatedAt;
    record["Name"] = chat.Name;
    record["UserId"] = chat.UserId;
    record["Message"] = chat.Message;
    return record;
}

Chat ChatFromJson(const boost::json::value& value) {
    const auto* record = value.if_object();
    if (record == nullptr) {
        throw std::invalid_argument("A chat record must be a map");
    }
    Chat chat;
    if (const auto* createdAt = Field(*record, "CreatedAt")) {
        // Boost.JSON holds an integer either as int64 or as uint64, so both kinds are accepted. A
        // floating-point value such as 5.0 is refused even though it is whole.
        if (createdAt->is_int64()) {
            chat.CreatedAt = createdAt->as_int64();
        } else if (createdAt->is_uint64()) {
            chat.CreatedAt = static_cast<std::int64_t>(createdAt->as_uint64());
        } else {
            throw std::invalid_argument("Chat field CreatedAt is not an integer");
        }
    }
    chat.Name = StringField(*record, "Name");
    chat.UserId = StringField(*record, "UserId");
    chat.Message = StringField(*record, "Message");
    return chat;
}

}  // namespace valskarn::chat
