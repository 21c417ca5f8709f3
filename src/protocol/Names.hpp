#pragma once
// The words of the wire protocol (docs/protocol.md): its version, the operations a client
// sends and the events a server sends. Client and server both spell them from here only.

#include <cstdint>
#include <string_view>

namespace valskarn::protocol {

// Default of `Protocol` in both Hello and HelloResult, so either end announces this number unless
// it is set otherwise.
inline constexpr std::int64_t Version = 1;

namespace op {
inline constexpr std::string_view Hello = "hello";
inline constexpr std::string_view Ping = "ping";
inline constexpr std::string_view SignIn = "auth.signIn";
inline constexpr std::string_view Resume = "auth.resume";
inline constexpr std::string_view OperatorSignIn = "auth.operator";
inline constexpr std::string_view DocGet = "doc.get";
inline constexpr std::string_view DocSet = "doc.set";
inline constexpr std::string_view DocUpdate = "doc.update";
inline constexpr std::string_view DocCommit = "doc.commit";
inline constexpr std::string_view DocQuery = "doc.query";
inline constexpr std::string_view DocListen = "doc.listen";
inline constexpr std::string_view TreeGet = "tree.get";
inline constexpr std::string_view TreeSet = "tree.set";
inline constexpr std::string_view TreeUpdate = "tree.update";
inline constexpr std::string_view TreeRemove = "tree.remove";
inline constexpr std::string_view TreeCompareAndSet = "tree.cas";
inline constexpr std::string_view TreeOnDisconnectRemove = "tree.onDisconnectRemove";
inline constexpr std::string_view TreeListenValue = "tree.listenValue";
inline constexpr std::string_view TreeListenChildAdded = "tree.listenChildAdded";
inline constexpr std::string_view Unlisten = "unlisten";
inline constexpr std::string_view CallFunction = "fn.call";
inline constexpr std::string_view PushRegister = "push.register";
inline constexpr std::string_view PushSetEnabled = "push.setEnabled";
inline constexpr std::string_view PushListen = "push.listen";
inline constexpr std::string_view PushAck = "push.ack";
inline constexpr std::string_view PushSend = "push.send";
// Operators only: removes a room with its chat and presence at once.
inline constexpr std::string_view RoomDelete = "admin.roomDelete";
// Operators only: a consistent copy of the server's database, written on the server's machine.
inline constexpr std::string_view Backup = "admin.backup";
// Operators only: bans a user id (refused at sign-in and on every write) or lifts the ban.
inline constexpr std::string_view Ban = "admin.ban";
}  // namespace op

namespace event {
inline constexpr std::string_view DocSnapshot = "doc.snapshot";
inline constexpr std::string_view TreeValue = "tree.value";
inline constexpr std::string_view TreeChildAdded = "tree.childAdded";
inline constexpr std::string_view PushNotification = "push.notification";
// A listener the server ended: no event of it follows.
inline constexpr std::string_view ListenerEnded = "listener.ended";
}  // namespace event

}  // namespace valskarn::protocol
