/*
 * Turns the operations, results and events of the protocol into JSON objects and back. Encode
 * writes the members and the matching Decode mostly reads them through Reader, which throws for
 * the first one that is missing or mistyped. Nested parts have helpers: Commit hands its writes to
 * DecodeWrite, which passes an update's list to DecodeFieldWrites. The document and tree listen
 * requests leave their listener number out of Encode; WithSub adds it and Decode demands it. Some
 * push and function decoders fall back to defaults instead of throwing. Nothing is kept between
 * calls.
 */
#include "protocol/Messages.hpp"

#include <climits>

namespace valskarn::protocol {

namespace {

// Typed access to the members of a request's arguments (or of a result or event); each check
// fails with bad-request naming the member.
class Reader {
public:
    // Keeps a reference to the object and a view of the noun, copying neither, so both must
    // outlive the reader.
    Reader(const Object& object, std::string_view noun) : object_(object), noun_(noun) {}

    bool Has(std::string_view name) const { return object_.contains(name); }

    // Asks only for presence: a member holding null is found and returned. The reference points
    // into the object read, not into the reader, and stays good after a temporary reader is gone.
    const Value& Required(std::string_view name) const {
        const auto* found = object_.if_contains(name);
        if (found == nullptr) {
            throw Fault(name, "is missing");
        }
        return *found;
    }

    std::string String(std::string_view name) const {
        const auto& value = Required(name);
        if (!value.is_string()) {
            throw Fault(name, "must be a string");
        }
        return std::string(value.get_string());
    }

    // JSON integers come in two kinds, signed and unsigned. An unsigned 5, such as WithSub stores,
    // is accepted as 5; 9223372036854775808 is one past INT64_MAX and is refused, as is the
    // floating-point 5.0.
    std::int64_t Integer(std::string_view name) const {
        const auto& value = Required(name);
        if (value.is_int64()) {
            return value.get_int64();
        }
        if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(value.get_uint64());
        }
        throw Fault(name, "must be an integer");
    }

    // Listener numbers are never negative, as the per-connection listener count reads them.
    std::uint64_t ListenerNumber() const {
        // Integer has already capped the value at INT64_MAX, so once negatives are out the cast
        // below changes nothing.
        const auto sub = Integer("sub");
        if (sub < 0) {
            throw Fault("sub", "must not be negative");
        }
        return static_cast<std::uint64_t>(sub);
    }

    // A window of children or documents; a wider number must not wrap into a small one.
    std::int32_t Limit(std::string_view name) const {
        // Cast unchecked, 4294967297 would turn into 1. Zero and negative limits within the 32-bit
        // range pass; their meaning is left to whoever runs the query.
        const auto limit = Integer(name);
        if (limit < INT32_MIN || limit > INT32_MAX) {
            throw Fault(name, "is out of range");
        }
        return static_cast<std::int32_t>(limit);
    }

    bool Flag(std::string_view name) const {
        const auto& value = Required(name);
        if (!value.is_bool()) {
            throw Fault(name, "must be true or false");
        }
        return value.get_bool();
    }

    const Object& Map(std::string_view name) const {
        const auto& value = Required(name);
        if (!value.is_object()) {
            throw Fault(name, "must be a map");
        }
        return value.get_object();
    }

    const Array& List(std::string_view name) const {
        const auto& value = Required(name);
        if (!value.is_array()) {
            throw Fault(name, "must be a list");
        }
        return value.get_array();
    }

private:
    // Builds the error and leaves the throw to the caller. With the noun "argument", a missing
    // "id" reads: The argument "id" is missing.
    ServiceError Fault(std::string_view name, std::string_view problem) const {
        return BadRequest("The " + std::string(noun_) + " \"" + std::string(name) + "\" " +
                          std::string(problem));
    }

    const Object& object_;
    std::string_view noun_;
};

// Args is for what a request sends and Members for what a result or event holds; the two differ
// only in the noun their refusals use.
Reader Args(const Object& args) {
    return {args, "argument"};
}
Reader Members(const Object& result) {
    return {result, "member"};
}

// An entry carries its path and either "increment" or a plain value, never both, because
// DecodeFieldWrites tells the two apart by whether "increment" is there.
Array EncodeFieldWrites(const FieldWrites& fields) {
    Array encoded;
    for (const auto& field : fields) {
        if (field.IsIncrement) {
            encoded.push_back(Object{{member::Path, field.Path}, {"increment", field.IncrementBy}});
        } else {
            encoded.push_back(Object{{member::Path, field.Path}, {member::Value, field.Plain}});
        }
    }
    return encoded;
}

FieldWrites DecodeFieldWrites(const Array& updates) {
    FieldWrites fields;
    for (const auto& entry : updates) {
        const auto update = Args(AsMap(entry, "A field update"));
        FieldWrite field;
        field.Path = update.String(member::Path);
        // Presence decides: if an entry holds both, the increment wins and the value is ignored.
        // With neither, the refusal is about the missing value.
        if (update.Has("increment")) {
            field.IsIncrement = true;
            field.IncrementBy = update.Integer("increment");
        } else {
            // Null is a legal value to write, so only an absent member is refused.
            field.Plain = update.Required(member::Value);
        }
        fields.push_back(std::move(field));
    }
    // An empty list is refused here, which covers single updates and those inside a commit alike.
    if (fields.empty()) {
        throw BadRequest("An update names no field");
    }
    return fields;
}

// Which of "set" and "update" is present tells the reader what kind of write this is; there is no
// separate flag on the wire.
Object EncodeWrite(const DocumentWrite& write) {
    Object encoded{{member::Collection, write.Collection}, {"id", write.Id}};
    if (write.IsSet) {
        encoded["set"] = write.Data;
    } else {
        encoded["update"] = EncodeFieldWrites(write.Fields);
    }
    return encoded;
}

DocumentWrite DecodeWrite(const Object& object) {
    const auto request = Args(object);
    DocumentWrite write;
    write.Collection = request.String(member::Collection);
    write.Id = request.String("id");
    // "set" takes precedence when both are sent. A write with neither falls to the other branch
    // and is refused for its missing "update".
    write.IsSet = request.Has("set");
    if (write.IsSet) {
        write.Data = request.Map("set");
    } else {
        write.Fields = DecodeFieldWrites(request.List("update"));
    }
    return write;
}

}  // namespace

// Returns a reference into `value`, which the caller must keep alive while using it. `what` opens
// the message, as in "A write must be a map".
const Object& AsMap(const Value& value, std::string_view what) {
    if (!value.is_object()) {
        throw BadRequest(std::string(what) + " must be a map");
    }
    return value.get_object();
}

// Supplies the number that the listen requests' Encode leaves out, replacing a "sub" already
// there. Taking `args` by value lets a caller move a freshly encoded object in.
Object WithSub(Object args, std::uint64_t sub) {
    args["sub"] = sub;
    return args;
}

Object Hello::Encode() const {
    return Object{{"protocol", Protocol}};
}
Hello Hello::Decode(const Object& args) {
    return {Args(args).Integer("protocol")};
}

Object HelloResult::Encode() const {
    return Object{
        {"protocol", Protocol}, {"connection", Connection}, {"serverTimeMicros", ServerTimeMicros}};
}
HelloResult HelloResult::Decode(const Object& result) {
    const auto r = Members(result);
    return {r.Integer("protocol"), static_cast<std::uint64_t>(r.Integer("connection")),
            r.Integer("serverTimeMicros")};
}

Object SignIn::Encode() const {
    return Object{{"credential", Credential}};
}
SignIn SignIn::Decode(const Object& args) {
    return {Args(args).String("credential")};
}

Object SignInResult::Encode() const {
    return Object{{"userId", UserId}, {"token", Token}};
}
SignInResult SignInResult::Decode(const Object& result) {
    const auto r = Members(result);
    return {r.String("userId"), r.String("token")};
}

Object Resume::Encode() const {
    return Object{{"token", Token}};
}
Resume Resume::Decode(const Object& args) {
    return {Args(args).String("token")};
}

Object ResumeResult::Encode() const {
    return Object{{"userId", UserId}};
}
ResumeResult ResumeResult::Decode(const Object& result) {
    return {Members(result).String("userId")};
}

Object OperatorSignIn::Encode() const {
    return Object{{"credential", Credential}};
}
OperatorSignIn OperatorSignIn::Decode(const Object& args) {
    return {Args(args).String("credential")};
}

Object OperatorResult::Encode() const {
    return Object{{"operator", Operator}};
}
OperatorResult OperatorResult::Decode(const Object& result) {
    return {Members(result).Flag("operator")};
}

// Copies the snapshot once and lets the overload below move out of the copy, so the member list is
// written in one place.
Object Snapshot::Encode() const& {
    return Snapshot(*this).Encode();
}
// Empties the snapshot into the object without copying its data map. Afterwards its strings and
// Data must not be relied on.
Object Snapshot::Encode() && {
    return Object{{member::Collection, std::move(Collection)},
                  {"id", std::move(Id)},
                  {"exists", Exists},
                  {"version", Version},
                  {member::Data, std::move(Data)}};
}
Snapshot Snapshot::Decode(const Object& snapshot) {
    const auto r = Members(snapshot);
    Snapshot decoded{
        r.String(member::Collection), r.String("id"), r.Flag("exists"), r.Integer("version"), {}};
    // Data that is missing or no map leaves the map empty instead of failing. The other four
    // members are required.
    if (const auto* data = snapshot.if_contains(member::Data); data && data->is_object()) {
        decoded.Data = data->get_object();
    }
    return decoded;
}

Object GetDocument::Encode() const {
    return Object{{member::Collection, Collection}, {"id", Id}};
}
GetDocument GetDocument::Decode(const Object& args) {
    const auto r = Args(args);
    return {r.String(member::Collection), r.String("id")};
}

Object SetDocument::Encode() const {
    return Object{{member::Collection, Collection}, {"id", Id}, {member::Data, Data}};
}
SetDocument SetDocument::Decode(const Object& args) {
    const auto r = Args(args);
    // Reading in separate statements fixes the order of the checks: with both names missing, the
    // refusal is about the collection.
    auto collection = r.String(member::Collection);
    auto id = r.String("id");
    return {std::move(collection), std::move(id), r.Map(member::Data)};
}

Object UpdateDocument::Encode() const {
    return Object{
        {member::Collection, Collection}, {"id", Id}, {"update", EncodeFieldWrites(Fields)}};
}
// The update list goes through DecodeFieldWrites, so an update without fields is refused before it
// gets any further.
UpdateDocument UpdateDocument::Decode(const Object& args) {
    const auto r = Args(args);
    auto collection = r.String(member::Collection);
    auto id = r.String("id");
    return {std::move(collection), std::move(id), DecodeFieldWrites(r.List("update"))};
}

// Both lists are written even when empty, because Decode requires both: a commit that read nothing
// still sends "reads": [].
Object Commit::Encode() const {
    Array reads;
    for (const auto& read : Reads) {
        reads.push_back(Object{
            {member::Collection, read.Collection}, {"id", read.Id}, {"version", read.Version}});
    }
    Array writes;
    for (const auto& write : Writes) {
        writes.push_back(EncodeWrite(write));
    }
    return Object{{"reads", std::move(reads)}, {"writes", std::move(writes)}};
}
Commit Commit::Decode(const Object& args) {
    const auto r = Args(args);
    Commit commit;
    // Iterating over a list inside a temporary reader's result is sound, as List returns a
    // reference into `args`, which outlives the loop.
    for (const auto& entry : r.List("reads")) {
        // An entry that is no map is refused as "A read must be a map"; one bad entry fails the
        // whole commit.
        const auto read = Args(AsMap(entry, "A read"));
        auto collection = read.String(member::Collection);
        auto id = read.String("id");
        commit.Reads.push_back({std::move(collection), std::move(id), read.Integer("version")});
    }
    for (const auto& entry : r.List("writes")) {
        commit.Writes.push_back(DecodeWrite(AsMap(entry, "A write")));
    }
    return commit;
}

Object Committed::Encode() const {
    return Object{{"committed", IsCommitted}};
}
Committed Committed::Decode(const Object& result) {
    return {Members(result).Flag("committed")};
}

// Unset options are left out rather than sent as null, since Decode goes by presence and would
// refuse a null order or limit.
Object QueryDocuments::Encode() const {
    Object args{{member::Collection, Collection}};
    if (Where) {
        args[member::Where] = Object{{member::Path, Where->first}, {member::Value, Where->second}};
    }
    if (OrderBy) {
        args[member::OrderBy] = *OrderBy;
    }
    if (LimitToLast) {
        args[member::LimitToLast] = *LimitToLast;
    }
    return args;
}
QueryDocuments QueryDocuments::Decode(const Object& args) {
    const auto r = Args(args);
    QueryDocuments query;
    query.Collection = r.String(member::Collection);
    if (r.Has(member::Where)) {
        // Once a filter is present it must be whole: a map with a string path and a value. That
        // value may be null.
        const auto where = Args(r.Map(member::Where));
        auto path = where.String(member::Path);
        query.Where.emplace(std::move(path), where.Required(member::Value));
    }
    if (r.Has(member::OrderBy)) {
        query.OrderBy = r.String(member::OrderBy);
    }
    if (r.Has(member::LimitToLast)) {
        // A limit outside 32 bits is refused; an absent one leaves the query without a limit.
        query.LimitToLast = r.Limit(member::LimitToLast);
    }
    return query;
}

Object QueryResult::Encode() const {
    Array documents;
    for (const auto& document : Documents) {
        documents.push_back(document.Encode());
    }
    return Object{{"documents", std::move(documents)}};
}
QueryResult QueryResult::Decode(const Object& result) {
    QueryResult decoded;
    for (const auto& entry : Members(result).List("documents")) {
        // Each document is decoded strictly apart from its data, so one without a "version" fails
        // the whole result.
        decoded.Documents.push_back(Snapshot::Decode(AsMap(entry, "A document")));
    }
    return decoded;
}

// The listener number isn't written here, yet Decode requires it: the sender has to pass this
// object through WithSub.
Object ListenDocument::Encode() const {
    return Object{{member::Collection, Collection}, {"id", Id}};
}
ListenDocument ListenDocument::Decode(const Object& args) {
    const auto r = Args(args);
    // The listener number is checked before the names, so a request with several faults is refused
    // for its "sub".
    const auto sub = r.ListenerNumber();
    auto collection = r.String(member::Collection);
    return {sub, std::move(collection), r.String("id")};
}

Object SnapshotEvent::Encode() const& {
    return Object{{member::Snapshot, Document.Encode()}};
}
// For an event that is done with: the document's data is moved into the frame instead of copied.
Object SnapshotEvent::Encode() && {
    return Object{{member::Snapshot, std::move(Document).Encode()}};
}
SnapshotEvent SnapshotEvent::Decode(const Object& body) {
    return {Snapshot::Decode(Members(body).Map(member::Snapshot))};
}
// Decodes like Decode, but takes the data map out of `body` first so that a large document isn't
// copied. The body's data must not be read afterwards, even when this throws.
SnapshotEvent SnapshotEvent::Take(Object& body) {
    Object data;
    if (auto* snapshot = body.if_contains(member::Snapshot); snapshot && snapshot->is_object()) {
        if (auto* found = snapshot->get_object().if_contains(member::Data);
            found && found->is_object()) {
            data = std::move(found->get_object());
        }
    }
    // Decode still checks the other members and throws for a malformed snapshot. It finds the data
    // already taken, so the map is put back on the next line.
    auto event = Decode(body);
    event.Document.Data = std::move(data);
    return event;
}

// One shape for operations that name nothing but a path. The operation is a template argument, so
// requests of equal content remain distinct types.
template <const std::string_view& Operation>
AtPath<Operation> AtPath<Operation>::Decode(const Object& args) {
    return {Args(args).String(member::Path)};
}
// The body of Decode is defined in this source file, so the operations used elsewhere are
// instantiated here. Another operation needs its own line, or its Decode won't link.
template struct AtPath<op::TreeGet>;
template struct AtPath<op::TreeRemove>;
template struct AtPath<op::TreeOnDisconnectRemove>;

Object ValueResult::Encode() const {
    return Object{{member::Value, Data}};
}
// A null value is a valid result; a result without the member is refused.
ValueResult ValueResult::Decode(const Object& result) {
    return {Members(result).Required(member::Value)};
}

Object SetValue::Encode() const {
    return Object{{member::Path, Path}, {member::Value, Data}};
}
SetValue SetValue::Decode(const Object& args) {
    const auto r = Args(args);
    auto path = r.String(member::Path);
    // Writing null must be asked for explicitly: leaving the value out is refused, not read as
    // null.
    return {std::move(path), r.Required(member::Value)};
}

Object UpdateChildren::Encode() const {
    return Object{{member::Path, Path}, {"children", Children}};
}
UpdateChildren UpdateChildren::Decode(const Object& args) {
    const auto r = Args(args);
    auto path = r.String(member::Path);
    // The children must be a map, but it may be empty, unlike the field list of a document update.
    return {std::move(path), r.Map("children")};
}

Object CompareAndSet::Encode() const {
    return Object{{member::Path, Path}, {"expected", Expected}, {member::Value, Data}};
}
CompareAndSet CompareAndSet::Decode(const Object& args) {
    const auto r = Args(args);
    auto path = r.String(member::Path);
    // Required even when nothing is expected: the caller then sends an explicit null, so a
    // forgotten member can't pass for one.
    auto expected = r.Required("expected");
    return {std::move(path), std::move(expected), r.Required(member::Value)};
}

Object CompareAndSetResult::Encode() const {
    return Object{{"committed", IsCommitted}, {member::Value, Current}};
}
// The current value must come along whether or not the swap was committed, null included.
CompareAndSetResult CompareAndSetResult::Decode(const Object& result) {
    const auto r = Members(result);
    const auto committed = r.Flag("committed");
    return {committed, r.Required(member::Value)};
}

// As with ListenDocument, the listener number is added by WithSub.
Object ListenValue::Encode() const {
    return Object{{member::Path, Path}};
}
ListenValue ListenValue::Decode(const Object& args) {
    const auto r = Args(args);
    const auto sub = r.ListenerNumber();
    return {sub, r.String(member::Path)};
}

Object ListenChildAdded::Encode() const {
    return Object{{member::Path, Path}, {member::LimitToLast, LimitToLast}};
}
ListenChildAdded ListenChildAdded::Decode(const Object& args) {
    const auto r = Args(args);
    const auto sub = r.ListenerNumber();
    auto path = r.String(member::Path);
    // The limit is mandatory here, where QueryDocuments leaves it optional.
    return {sub, std::move(path), r.Limit(member::LimitToLast)};
}

Object ChildAddedEvent::Encode() const {
    return Object{{"key", Key}, {member::Value, Data}};
}
ChildAddedEvent ChildAddedEvent::Decode(const Object& body) {
    const auto r = Members(body);
    auto key = r.String("key");
    // A child's value may be null as far as decoding goes; the key must be a string.
    return {std::move(key), r.Required(member::Value)};
}

// The error is nested as its code's name and its message, the two parts Decode rebuilds a
// ServiceError from.
Object ListenerEndedEvent::Encode() const {
    return Object{{"error", Object{{"code", Error.CodeName()}, {"message", Error.what()}}}};
}
ListenerEndedEvent ListenerEndedEvent::Decode(const Object& body) {
    // `auto` makes a copy of the map here. The reader on the next line refers to that copy, so it
    // has to stay a named local.
    const auto error = Members(body).Map("error");
    const auto r = Members(error);
    // A code name this side doesn't know becomes Internal instead of failing the decode, so the
    // listener still learns that it ended and reads the message.
    const auto code = ErrorCodeNamed(r.String("code")).value_or(ErrorCode::Internal);
    return {ServiceError(code, r.String("message"))};
}

// Here the listener number is the whole request, so Encode writes it itself and no WithSub is
// needed.
Object Unlisten::Encode() const {
    return Object{{"sub", Sub}};
}
Unlisten Unlisten::Decode(const Object& args) {
    return {Args(args).ListenerNumber()};
}

Object CallFunction::Encode() const {
    return Object{{"name", Name}, {"arguments", Arguments}};
}
CallFunction CallFunction::Decode(const Object& args) {
    CallFunction call;
    // Absent arguments mean an empty map, while present ones must be a map: null is refused. They
    // are checked before the name, so a call with both wrong is refused for its arguments.
    if (const auto* arguments = args.if_contains("arguments")) {
        call.Arguments = AsMap(*arguments, "\"arguments\"");
    }
    call.Name = Args(args).String("name");
    return call;
}

Object PushRegister::Encode() const {
    return Object{{"applicationId", ApplicationId}};
}
PushRegister PushRegister::Decode(const Object& args) {
    return {Args(args).String("applicationId")};
}

Object PushEnabled::Encode() const {
    return Object{{"enabled", Enabled}};
}
// Takes the raw result and never throws: a null result, a missing member or one that is no boolean
// all read as not enabled.
PushEnabled PushEnabled::Decode(const Value& result) {
    const auto* map = result.if_object();
    const auto* enabled = map ? map->if_contains("enabled") : nullptr;
    return {enabled && enabled->is_bool() && enabled->get_bool()};
}

Object PushSetEnabled::Encode() const {
    return Object{{"enabled", Enabled}};
}
PushSetEnabled PushSetEnabled::Decode(const Object& args) {
    return {Args(args).Flag("enabled")};
}

PushListen PushListen::Decode(const Object& args) {
    const auto& given = Args(args).Required("sub");
    // Narrower than ListenerNumber: the number must be held as a signed integer, which is how the
    // parser stores one that fits. Negative and mistyped numbers share one message.
    if (!given.is_int64() || given.get_int64() < 0) {
        throw BadRequest("The argument \"sub\" must be a listener number");
    }
    return {static_cast<std::uint64_t>(given.get_int64())};
}

Object PushNotification::Encode() const {
    return Object{{"id", Id}, {"title", Title}, {"body", Body}, {"sentAt", SentAtSeconds}};
}
// Lenient throughout: a text that is missing or mistyped becomes empty and such a time becomes 0,
// so a damaged notification still decodes.
PushNotification PushNotification::Decode(const Object& notification) {
    const auto text = [&](std::string_view key) {
        const auto* found = notification.if_contains(key);
        return found && found->is_string() ? std::string(found->get_string()) : std::string();
    };
    PushNotification decoded{text("id"), text("title"), text("body"), 0};
    if (const auto* sentAt = notification.if_contains("sentAt"); sentAt && sentAt->is_int64()) {
        decoded.SentAtSeconds = sentAt->get_int64();
    }
    return decoded;
}

Object PushNotificationEvent::Encode() const {
    return Object{{"notification", Notification.Encode()}};
}
// A body without a notification map gives no event instead of an exception, so the caller has to
// test the result.
std::optional<PushNotificationEvent> PushNotificationEvent::Decode(const Object& body) {
    const auto* given = body.if_contains("notification");
    if (given == nullptr || !given->is_object()) {
        return std::nullopt;
    }
    return PushNotificationEvent{PushNotification::Decode(given->get_object())};
}

Object PushAck::Encode() const {
    Array ids;
    for (const auto& id : Ids) {
        ids.emplace_back(id);
    }
    return Object{{"ids", std::move(ids)}};
}
PushAck PushAck::Decode(const Object& args) {
    PushAck ack;
    for (const auto& id : Args(args).List("ids")) {
        // One entry of another type refuses the whole acknowledgement, and no partial list is
        // returned. An empty list is accepted.
        if (!id.is_string()) {
            throw BadRequest("A notification id must be a string");
        }
        ack.Ids.emplace_back(id.get_string());
    }
    return ack;
}

Object PushSend::Encode() const {
    Object args{{"title", Title}, {"body", Body}};
    // A message without a recipient omits "to" altogether; a null there would be refused by
    // Decode.
    if (To) {
        args["to"] = *To;
    }
    return args;
}
PushSend PushSend::Decode(const Object& args) {
    // Absent texts are empty; a text of another type is refused, as is a mistyped recipient.
    const auto optional = [&](std::string_view name) -> std::optional<std::string> {
        const auto* value = args.if_contains(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            throw BadRequest("The argument \"" + std::string(name) + "\" must be a string");
        }
        return std::string(value->get_string());
    };
    PushSend send;
    // An absent recipient stays unset, which is distinct from an empty one: "to": "" arrives as a
    // set, empty string. The texts make no such distinction.
    send.To = optional("to");
    send.Title = optional("title").value_or("");
    send.Body = optional("body").value_or("");
    return send;
}

Object PushSendResult::Encode() const {
    return Object{{"id", Id}, {"recipients", Recipients}, {"deliveredNow", DeliveredNow}};
}
PushSendResult PushSendResult::Decode(const Object& result) {
    const auto r = Members(result);
    auto id = r.String("id");
    const auto recipients = r.Integer("recipients");
    // All three members are required, and both counts must be whole numbers.
    return {std::move(id), recipients, r.Integer("deliveredNow")};
}

Object FunctionResult::Encode() const {
    return Object{{member::Data, Data}};
}
FunctionResult FunctionResult::Decode(const Object& result) {
    const auto* data = result.if_contains(member::Data);
    // A result without data reads as null, so a function that returns nothing and one that returns
    // null look the same to the caller.
    return {data ? *data : Value(nullptr)};
}

Object RoomDelete::Encode() const {
    return Object{{"roomId", RoomId}};
}
RoomDelete RoomDelete::Decode(const Object& args) {
    // An empty id passes here, whereas the room functions' RoomArguments::Decode refuses one.
    return {Args(args).String("roomId")};
}

Object RoomDeleteResult::Encode() const {
    return Object{{"removed", Removed}};
}
RoomDeleteResult RoomDeleteResult::Decode(const Object& result) {
    return {Members(result).Flag("removed")};
}

Object Backup::Encode() const {
    return Object{{"file", File}};
}
Backup Backup::Decode(const Object& args) {
    return {Args(args).String("file")};
}

Object BackupResult::Encode() const {
    return Object{{"file", File}, {"bytes", Bytes}};
}
BackupResult BackupResult::Decode(const Object& result) {
    const auto r = Members(result);
    auto file = r.String("file");
    // The size is read as a signed 64-bit integer, so backups beyond 4 GB keep their exact count.
    return {std::move(file), r.Integer("bytes")};
}

Object BanUser::Encode() const {
    return Object{{"userId", UserId}, {"banned", Banned}};
}
BanUser BanUser::Decode(const Object& args) {
    const auto a = Args(args);
    auto userId = a.String("userId");
    // The flag has to be stated: a request without "banned" is refused rather than taken as either
    // choice.
    return {std::move(userId), a.Flag("banned")};
}

}  // namespace valskarn::protocol
