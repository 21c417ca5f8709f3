#pragma once
// The values the voice service and the voice manager share.

#include <cstdint>
#include <string>

namespace valskarn::voice {

enum class LoginState { LoggedOut = 0, LoggedIn = 1, LoggingIn = 2, LoggingOut = 3 };
enum class ConnectionState { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };
enum class ChatCapability { TextOnly = 0, AudioOnly = 1, TextAndAudio = 2 };
enum class ChannelType { NonPositional = 0, Positional = 1, Echo = 2 };

struct AccountId {
    std::string Issuer;
    std::string Name;  // the anonymous user id
    std::string Domain;
    std::string DisplayName;
    friend bool operator==(const AccountId&, const AccountId&) = default;
};

// Channel properties are accepted for the service's shape; the relay has none to apply.
struct ChannelProperties {};

struct ChannelId {
    std::string Issuer;
    std::string Name;  // the room id
    std::string Domain;
    ChannelType Type = ChannelType::NonPositional;
    friend bool operator==(const ChannelId&, const ChannelId&) = default;
};

struct Participant {
    std::string Key;          // the participant's user id
    std::string AccountName;  // the user id, as accounts are named by it
    std::string DisplayName;  // the player's name in the room
    bool IsSelf = false;
    bool SpeechDetected = false;
    double AudioEnergy = 0;
    std::string ChannelName;
};

struct ChannelTextMessage {
    std::string ChannelName;
    std::string SenderUserId;
    std::string SenderDisplayName;
    std::string Message;
};

}  // namespace valskarn::voice
