#pragma once
// Each operation's arguments and result, and each event's members, as value types with an
// encode/decode pair. The client encodes what it sends and decodes what it gets; the server the
// other way round, with the same code. A request type names its operation in `Op`.
//
// Decode throws a ServiceError (bad-request) naming the first member that is missing or of the
// wrong type; the checks are the server's argument checks, so a client sees the same messages.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Frames.hpp"
#include "protocol/Names.hpp"

namespace valskarn::protocol {

// Members that checks made before a request is decoded look at, spelled once for both.
namespace member {
inline constexpr std::string_view Collection = "collection";
inline constexpr std::string_view Path = "path";
inline constexpr std::string_view Where = "where";
inline constexpr std::string_view Value = "value";
inline constexpr std::string_view OrderBy = "orderBy";
inline constexpr std::string_view LimitToLast = "limitToLast";
inline constexpr std::string_view Snapshot = "snapshot";
inline constexpr std::string_view Data = "data";
}  // namespace member

// The map inside `value` (a result or a nested member); bad-request naming `what` otherwise.
const Object& AsMap(const Value& value, std::string_view what);

// `args` of a listen request with the listener's number, as sent on every (re)connect.
Object WithSub(Object args, std::uint64_t sub);

// --- Connection

struct Hello {
    static constexpr std::string_view Op = op::Hello;
    std::int64_t Protocol = Version;
    Object Encode() const;
    static Hello Decode(const Object& args);
};

struct HelloResult {
    std::int64_t Protocol = Version;
    std::uint64_t Connection = 0;
    std::int64_t ServerTimeMicros = 0;
    Object Encode() const;
    static HelloResult Decode(const Object& result);
};

struct Ping {
    static constexpr std::string_view Op = op::Ping;
    Object Encode() const { return {}; }
    static Ping Decode(const Object&) { return {}; }
};

// --- Sign-in

struct SignIn {
    static constexpr std::string_view Op = op::SignIn;
    std::string Credential;
    Object Encode() const;
    static SignIn Decode(const Object& args);
};

struct SignInResult {
    std::string UserId;
    std::string Token;
    Object Encode() const;
    static SignInResult Decode(const Object& result);
};

struct Resume {
    static constexpr std::string_view Op = op::Resume;
    std::string Token;
    Object Encode() const;
    static Resume Decode(const Object& args);
};

struct ResumeResult {
    std::string UserId;
    Object Encode() const;
    static ResumeResult Decode(const Object& result);
};

struct OperatorSignIn {
    static constexpr std::string_view Op = op::OperatorSignIn;
    std::string Credential;
    Object Encode() const;
    static OperatorSignIn Decode(const Object& args);
};

struct OperatorResult {
    bool Operator = true;
    Object Encode() const;
    static OperatorResult Decode(const Object& result);
};

// --- Documents

struct Snapshot {
    std::string Collection;
    std::string Id;
    bool Exists = false;
    std::int64_t Version = 0;
    Object Data;
    Object Encode() const&;
    // Moves the data into the message rather than copying it: the room is the bulk of a read.
    Object Encode() &&;
    static Snapshot Decode(const Object& snapshot);
};

struct GetDocument {
    static constexpr std::string_view Op = op::DocGet;
    std::string Collection;
    std::string Id;
    Object Encode() const;
    static GetDocument Decode(const Object& args);
};

struct FieldWrite {
    std::string Path;  // dotted
    Value Plain;
    bool IsIncrement = false;
    std::int64_t IncrementBy = 0;
};
using FieldWrites = std::vector<FieldWrite>;

struct SetDocument {
    static constexpr std::string_view Op = op::DocSet;
    std::string Collection;
    std::string Id;
    Object Data;
    Object Encode() const;
    static SetDocument Decode(const Object& args);
};

struct UpdateDocument {
    static constexpr std::string_view Op = op::DocUpdate;
    std::string Collection;
    std::string Id;
    FieldWrites Fields;  // at least one, applied in order
    Object Encode() const;
    static UpdateDocument Decode(const Object& args);
};

struct DocumentWrite {
    std::string Collection;
    std::string Id;
    bool IsSet = true;
    Object Data;         // a set
    FieldWrites Fields;  // an update
};

struct ReadVersion {
    std::string Collection;
    std::string Id;
    std::int64_t Version = 0;
};

struct Commit {
    static constexpr std::string_view Op = op::DocCommit;
    std::vector<ReadVersion> Reads;
    std::vector<DocumentWrite> Writes;
    Object Encode() const;
    static Commit Decode(const Object& args);
};

// The result of a commit and of a tree compare-and-set.
struct Committed {
    bool IsCommitted = false;
    Object Encode() const;
    static Committed Decode(const Object& result);
};

struct QueryDocuments {
    static constexpr std::string_view Op = op::DocQuery;
    std::string Collection;
    std::optional<std::pair<std::string, Value>> Where;  // dotted path, equal value
    std::optional<std::string> OrderBy;
    std::optional<std::int32_t> LimitToLast;
    Object Encode() const;
    static QueryDocuments Decode(const Object& args);
};

struct QueryResult {
    std::vector<Snapshot> Documents;
    Object Encode() const;
    static QueryResult Decode(const Object& result);
};

struct ListenDocument {
    static constexpr std::string_view Op = op::DocListen;
    std::uint64_t Sub = 0;
    std::string Collection;
    std::string Id;
    Object Encode() const;  // without "sub": see WithSub
    static ListenDocument Decode(const Object& args);
};

struct SnapshotEvent {
    static constexpr std::string_view Name = event::DocSnapshot;
    Snapshot Document;
    Object Encode() const&;
    Object Encode() &&;
    static SnapshotEvent Decode(const Object& body);
    // As Decode, with the document's data moved out of `body` rather than copied: the room is
    // the bulk of every frame a table's players receive.
    static SnapshotEvent Take(Object& body);
};

// --- Realtime tree

// The requests that name only a path.
template <const std::string_view& Operation>
struct AtPath {
    static constexpr std::string_view Op = Operation;
    std::string Path;
    Object Encode() const { return Object{{member::Path, Path}}; }
    static AtPath Decode(const Object& args);
};
using GetValue = AtPath<op::TreeGet>;
using RemoveValue = AtPath<op::TreeRemove>;
using RemoveOnDisconnect = AtPath<op::TreeOnDisconnectRemove>;

// The result of a tree read, and the event of a value listener.
struct ValueResult {
    static constexpr std::string_view Name = event::TreeValue;
    Value Data;
    Object Encode() const;
    static ValueResult Decode(const Object& result);
};

struct SetValue {
    static constexpr std::string_view Op = op::TreeSet;
    std::string Path;
    Value Data;
    Object Encode() const;
    static SetValue Decode(const Object& args);
};

struct UpdateChildren {
    static constexpr std::string_view Op = op::TreeUpdate;
    std::string Path;
    Object Children;  // relative paths to values
    Object Encode() const;
    static UpdateChildren Decode(const Object& args);
};

struct CompareAndSet {
    static constexpr std::string_view Op = op::TreeCompareAndSet;
    std::string Path;
    Value Expected;
    Value Data;
    Object Encode() const;
    static CompareAndSet Decode(const Object& args);
};

struct CompareAndSetResult {
    bool IsCommitted = false;
    Value Current;  // the value now there
    Object Encode() const;
    static CompareAndSetResult Decode(const Object& result);
};

struct ListenValue {
    static constexpr std::string_view Op = op::TreeListenValue;
    std::uint64_t Sub = 0;
    std::string Path;
    Object Encode() const;  // without "sub": see WithSub
    static ListenValue Decode(const Object& args);
};

struct ListenChildAdded {
    static constexpr std::string_view Op = op::TreeListenChildAdded;
    std::uint64_t Sub = 0;
    std::string Path;
    std::int32_t LimitToLast = 1;
    Object Encode() const;  // without "sub": see WithSub
    static ListenChildAdded Decode(const Object& args);
};

struct ChildAddedEvent {
    static constexpr std::string_view Name = event::TreeChildAdded;
    std::string Key;
    Value Data;
    Object Encode() const;
    static ChildAddedEvent Decode(const Object& body);
};

// The last event of a listener the caller may no longer read (a kicked player's room chat, say).
struct ListenerEndedEvent {
    static constexpr std::string_view Name = event::ListenerEnded;
    ServiceError Error{ErrorCode::PermissionDenied, ""};
    Object Encode() const;
    static ListenerEndedEvent Decode(const Object& body);
};

// --- Listeners and functions

struct Unlisten {
    static constexpr std::string_view Op = op::Unlisten;
    std::uint64_t Sub = 0;
    Object Encode() const;
    static Unlisten Decode(const Object& args);
};

struct CallFunction {
    static constexpr std::string_view Op = op::CallFunction;
    std::string Name;
    Object Arguments;
    Object Encode() const;
    static CallFunction Decode(const Object& args);
};

struct FunctionResult {
    Value Data;
    Object Encode() const;
    static FunctionResult Decode(const Object& result);
};

// --- Push notifications

struct PushRegister {
    static constexpr std::string_view Op = op::PushRegister;
    std::string ApplicationId;
    Object Encode() const;
    static PushRegister Decode(const Object& args);
};

// The answer to a registration and to a change of the switch: whether notifications are on.
struct PushEnabled {
    bool Enabled = false;
    Object Encode() const;
    // Off for an answer that does not say.
    static PushEnabled Decode(const Value& result);
};

struct PushSetEnabled {
    static constexpr std::string_view Op = op::PushSetEnabled;
    bool Enabled = false;
    Object Encode() const;
    static PushSetEnabled Decode(const Object& args);
};

struct PushListen {
    static constexpr std::string_view Op = op::PushListen;
    std::uint64_t Sub = 0;
    Object Encode() const { return {}; }  // "sub" only: see WithSub
    static PushListen Decode(const Object& args);
};

struct PushNotification {
    std::string Id;
    std::string Title;
    std::string Body;
    std::int64_t SentAtSeconds = 0;
    Object Encode() const;
    // Missing or mistyped members read as empty (or 0).
    static PushNotification Decode(const Object& notification);
};

struct PushNotificationEvent {
    static constexpr std::string_view Name = event::PushNotification;
    PushNotification Notification;
    Object Encode() const;
    // None when the event carries no notification map.
    static std::optional<PushNotificationEvent> Decode(const Object& body);
};

struct PushAck {
    static constexpr std::string_view Op = op::PushAck;
    std::vector<std::string> Ids;
    Object Encode() const;
    static PushAck Decode(const Object& args);
};

// An operator's notification to one installation (`To`) or to every one with notifications on.
struct PushSend {
    static constexpr std::string_view Op = op::PushSend;
    // The longest texts a server takes by default, in bytes of UTF-8.
    static constexpr std::size_t MaxTitleBytes = 120;
    static constexpr std::size_t MaxBodyBytes = 1000;
    std::string Title;
    std::string Body;
    std::optional<std::string> To;
    Object Encode() const;
    static PushSend Decode(const Object& args);
};

struct PushSendResult {
    std::string Id;
    std::int64_t Recipients = 0;
    std::int64_t DeliveredNow = 0;
    Object Encode() const;
    static PushSendResult Decode(const Object& result);
};

// An operator's removal of one room, its chat and its presence.
struct RoomDelete {
    static constexpr std::string_view Op = op::RoomDelete;
    std::string RoomId;
    Object Encode() const;
    static RoomDelete Decode(const Object& args);
};

struct RoomDeleteResult {
    // False when there was nothing of the room to remove.
    bool Removed = false;
    Object Encode() const;
    static RoomDeleteResult Decode(const Object& result);
};

// An operator's copy of the database into `File`, an absolute path on the server's machine.
struct Backup {
    static constexpr std::string_view Op = op::Backup;
    std::string File;
    Object Encode() const;
    static Backup Decode(const Object& args);
};

struct BackupResult {
    std::string File;
    std::int64_t Bytes = 0;
    Object Encode() const;
    static BackupResult Decode(const Object& result);
};

struct BanUser {
    static constexpr std::string_view Op = op::Ban;
    std::string UserId;
    bool Banned = true;  // false lifts the ban
    Object Encode() const;
    static BanUser Decode(const Object& args);
};

}  // namespace valskarn::protocol
