/*
 * Converts chat messages to and from JSON through the record's own codec.
 */
#include "chat/Chat.hpp"

namespace valskarn::chat {

boost::json::object ToJson(const Chat& chat) {
    return chat.Encode();
}

Chat ChatFromJson(const boost::json::value& value) {
    return Chat::Decode(value);
}

}  // namespace valskarn::chat
