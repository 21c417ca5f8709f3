#pragma once
// One chat message and its stored form: a four-key map under a push key of its channel.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/Records.hpp"

namespace valskarn::chat {

enum class ChatChannelType : std::int32_t {
    PUBLIC = 0,
    ROOM = 1,
};

using Chat = protocol::ChatMessage;

// The record's four keys, in their stored order.
boost::json::object ToJson(const Chat& chat);
// Reads a stored record; missing keys read as defaults, keys of the wrong type throw
// std::invalid_argument naming the key.
Chat ChatFromJson(const boost::json::value& value);

}  // namespace valskarn::chat
