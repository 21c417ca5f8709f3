#include "server/Session.hpp"

#include <chrono>
#include <iostream>

#include "server/Errors.hpp"
#include "server/Protocol.hpp"

namespace valskarn::server {

namespace {

const Value& Required(const Object& args, std::string_view name) {
    const auto* found = args.if_contains(name);
    if (found == nullptr) {
        throw BadRequest("The argument \"" + std::string(name) + "\" is missing");
    }
    return *found;
}

std::string RequiredString(const Object& args, std::string_view name) {
    const auto& value = Required(args, name);
    if (!value.is_string()) {
        throw BadRequest("The argument \"" + std::string(name) + "\" must be a string");
    }
    return std::string(value.get_string());
}

std::int64_t RequiredInteger(const Object& args, std::string_view name) {
    const auto& value = Required(args, name);
    if (value.is_int64()) {
        return value.get_int64();
    }
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    throw BadRequest("The argument \"" + std::string(name) + "\" must be an integer");
}

// Listener numbers are never negative, as the per-connection listener count reads them.
std::uint64_t RequiredListenerNumber(const Object& args) {
    const auto sub = RequiredInteger(args, "sub");
    if (sub < 0) {
        throw BadRequest("The argument \"sub\" must not be negative");
    }
    return static_cast<std::uint64_t>(sub);
}

// A window of children or documents; a wider number must not wrap into a small one.
std::int32_t RequiredLimit(const Object& args, std::string_view name) {
    const auto limit = RequiredInteger(args, name);
    if (limit < INT32_MIN || limit > INT32_MAX) {
        throw BadRequest("The argument \"" + std::string(name) + "\" is out of range");
    }
    return static_cast<std::int32_t>(limit);
}

const Object& RequiredObject(const Object& args, std::string_view name) {
    const auto& value = Required(args, name);
    if (!value.is_object()) {
        throw BadRequest("The argument \"" + std::string(name) + "\" must be a map");
    }
    return value.get_object();
}

const boost::json::array& RequiredArray(const Object& args, std::string_view name) {
    const auto& value = Required(args, name);
    if (!value.is_array()) {
        throw BadRequest("The argument \"" + std::string(name) + "\" must be a list");
    }
    return value.get_array();
}

const Object& AsObject(const Value& value, std::string_view what) {
    if (!value.is_object()) {
        throw BadRequest(std::string(what) + " must be a map");
    }
    return value.get_object();
}

std::vector<FieldWrite> DecodeFieldWrites(const boost::json::array& updates) {
    std::vector<FieldWrite> fields;
    for (const auto& entry : updates) {
        const auto& update = AsObject(entry, "A field update");
        FieldWrite field;
        field.Path = ParseFieldPath(RequiredString(update, "path"));
        if (update.contains("increment")) {
            field.IsIncrement = true;
            field.IncrementBy = RequiredInteger(update, "increment");
        } else {
            field.Plain = Required(update, "value");
        }
        fields.push_back(std::move(field));
    }
    if (fields.empty()) {
        throw BadRequest("An update names no field");
    }
    return fields;
}

DocumentWrite DecodeWrite(const Object& request) {
    DocumentWrite write;
    write.Collection = RequiredString(request, "collection");
    write.Id = RequiredString(request, "id");
    if (request.contains("set")) {
        write.Action = DocumentWrite::Kind::Set;
        write.Data = RequiredObject(request, "set");
    } else {
        write.Action = DocumentWrite::Kind::Update;
        write.Fields = DecodeFieldWrites(RequiredArray(request, "update"));
    }
    return write;
}

Object EncodeSnapshot(const DocumentState& state, Object data) {
    return Object{{"collection", state.Collection},
                  {"id", state.Id},
                  {"exists", state.Exists},
                  {"version", state.Version},
                  {"data", std::move(data)}};
}

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Object ErrorFrame(const Value& id, ErrorCode code, const std::string& message) {
    return Object{{"v", protocol::Version},
                  {"id", id},
                  {"ok", false},
                  {"error", Object{{"code", ErrorCodeName(code)}, {"message", message}}}};
}

}  // namespace

std::string_view ErrorCodeName(ErrorCode code) {
    switch (code) {
        case ErrorCode::BadRequest:
            return "bad-request";
        case ErrorCode::NotFound:
            return "not-found";
        case ErrorCode::Conflict:
            return "conflict";
        case ErrorCode::FailedPrecondition:
            return "failed-precondition";
        case ErrorCode::PermissionDenied:
            return "permission-denied";
        case ErrorCode::Unauthenticated:
            return "unauthenticated";
        case ErrorCode::TooLarge:
            return "too-large";
        case ErrorCode::UnknownFunction:
            return "unknown-function";
        case ErrorCode::Internal:
            return "internal";
    }
    return "internal";
}

Session::Session(std::shared_ptr<Backend> backend, FrameSink sink)
    : backend_(std::move(backend)),
      sink_(std::move(sink)),
      connection_(backend_->OpenConnection()),
      push_(backend_->Push(), [this](Object event) {
          event["v"] = protocol::Version;
          Send(event);
      }) {}

Session::~Session() {
    Close();
}

void Session::Send(const Object& frame) {
    if (frame.contains("event")) {
        backend_->Metrics().ListenerNotified();
    }
    auto text = boost::json::serialize(frame);
    std::lock_guard lock(mutex_);
    if (!closed_) {
        sink_(std::move(text));
    }
}

void Session::HandleFrame(std::string_view frame) {
    Value id = nullptr;
    std::string op;
    try {
        if (frame.size() > backend_->Options().MaxFrameBytes) {
            throw RequestError(ErrorCode::TooLarge,
                               "The frame exceeds " +
                                   std::to_string(backend_->Options().MaxFrameBytes) + " bytes");
        }
        boost::system::error_code parseError;
        Value parsed = boost::json::parse(frame, parseError);
        if (parseError) {
            throw BadRequest("The frame is not JSON: " + parseError.message());
        }
        const auto& request = AsObject(parsed, "A request frame");
        if (const auto* given = request.if_contains("id")) {
            id = *given;
        }
        if (!id.is_int64() && !id.is_uint64()) {
            throw BadRequest("A request needs an integer \"id\"");
        }
        op = RequiredString(request, "op");
        static const Object noArguments;
        const auto* args = request.if_contains("args");
        const Object& arguments = args ? AsObject(*args, "\"args\"") : noArguments;
        Value result = Dispatch(op, arguments);
        backend_->Metrics().RequestAnswered(op, result);
        Send(Object{{"v", protocol::Version}, {"id", id}, {"ok", true}, {"result", result}});
    } catch (const RequestError& error) {
        backend_->Metrics().RequestRefused(op, error.Code() == ErrorCode::PermissionDenied,
                                           error.what());
        Send(ErrorFrame(id, error.Code(), error.what()));
    } catch (const std::exception& error) {
        // The details (storage messages, file names) stay in the server's log.
        std::cerr << "level=error event=request-failed connection=" << connection_ << " reason=\""
                  << error.what() << "\"\n";
        Send(ErrorFrame(id, ErrorCode::Internal, "The server failed to handle the request"));
    }
}

Value Session::Dispatch(const std::string& op, const Object& args) {
    if (op == "hello") {
        return Hello(args);
    }
    {
        std::lock_guard lock(mutex_);
        if (!greeted_) {
            throw BadRequest("The first request of a connection must be \"hello\"");
        }
    }
    auto& documents = backend_->Documents();
    auto& tree = backend_->Tree();
    if (op == "ping") {
        return Object();
    }
    if (op == "auth.signIn") {
        return SignIn(args);
    }
    if (op == "auth.resume") {
        return Resume(args);
    }
    if (op == "auth.operator") {
        return SignInAsOperator(args);
    }
    if (op == "doc.get") {
        const auto state =
            documents.Get(RequiredString(args, "collection"), RequiredString(args, "id"));
        return EncodeSnapshot(state, backend_->ViewFor(CurrentRecipient(), state));
    }
    if (op == "doc.set" || op == "doc.update") {
        Object request = args;
        if (op == "doc.set") {
            request["set"] = RequiredObject(args, "data");
        }
        const auto writer = CurrentWriter();
        documents.Commit({}, {DecodeWrite(request)}, &writer);
        return Object();
    }
    if (op == "doc.commit") {
        std::vector<ReadPrecondition> reads;
        for (const auto& entry : RequiredArray(args, "reads")) {
            const auto& read = AsObject(entry, "A read");
            reads.push_back({RequiredString(read, "collection"), RequiredString(read, "id"),
                             RequiredInteger(read, "version")});
        }
        std::vector<DocumentWrite> writes;
        for (const auto& entry : RequiredArray(args, "writes")) {
            writes.push_back(DecodeWrite(AsObject(entry, "A write")));
        }
        const auto writer = CurrentWriter();
        return Object{{"committed", documents.Commit(reads, writes, &writer)}};
    }
    if (op == "doc.query") {
        DocumentQuery query;
        query.Collection = RequiredString(args, "collection");
        if (args.contains("where")) {
            const auto& where = RequiredObject(args, "where");
            query.Filter.emplace(ParseFieldPath(RequiredString(where, "path")),
                                 Required(where, "value"));
        }
        if (args.contains("orderBy")) {
            query.OrderBy = ParseFieldPath(RequiredString(args, "orderBy"));
        }
        if (args.contains("limitToLast")) {
            query.LimitToLast = RequiredLimit(args, "limitToLast");
        }
        boost::json::array found;
        const auto recipient = CurrentRecipient();
        for (const auto& state : documents.Query(query)) {
            found.push_back(EncodeSnapshot(state, backend_->ViewFor(recipient, state)));
        }
        return Object{{"documents", std::move(found)}};
    }
    if (op == "doc.listen") {
        return Listen(Kind::Document, args);
    }
    if (op == "tree.get") {
        return Object{{"value", tree.Get(RequiredString(args, "path"))}};
    }
    if (op == "tree.set") {
        const auto writer = CurrentWriter();
        tree.Set(RequiredString(args, "path"), Required(args, "value"), &writer);
        return Object();
    }
    if (op == "tree.update") {
        const auto writer = CurrentWriter();
        tree.Update(RequiredString(args, "path"), RequiredObject(args, "children"), &writer);
        return Object();
    }
    if (op == "tree.remove") {
        const auto writer = CurrentWriter();
        tree.Remove(RequiredString(args, "path"), &writer);
        return Object();
    }
    if (op == "tree.cas") {
        Value current;
        const auto writer = CurrentWriter();
        const bool committed =
            tree.CompareAndSet(RequiredString(args, "path"), Required(args, "expected"),
                               Required(args, "value"), current, &writer);
        return Object{{"committed", committed}, {"value", current}};
    }
    if (op == "tree.onDisconnectRemove") {
        const auto writer = CurrentWriter();
        tree.AddDisconnectRemoval(connection_, RequiredString(args, "path"), &writer);
        return Object();
    }
    if (op == "tree.listenValue") {
        return Listen(Kind::TreeValue, args);
    }
    if (op == "tree.listenChildAdded") {
        return Listen(Kind::TreeChildAdded, args);
    }
    if (op == "unlisten") {
        return Unlisten(args);
    }
    if (push::PushSession::IsPushOperation(op)) {
        const auto writer = CurrentWriter();
        return push_.Handle(op, args, {writer.UserId, writer.IsOperator});
    }
    if (op == "fn.call") {
        const auto* arguments = args.if_contains("arguments");
        static const Object none;
        const Object& given = arguments ? AsObject(*arguments, "\"arguments\"") : none;
        return Object{
            {"data", backend_->Functions().Call(RequiredString(args, "name"), given, UserId())}};
    }
    throw BadRequest("Unknown operation \"" + op + "\"");
}

Value Session::Hello(const Object& args) {
    const auto version = RequiredInteger(args, "protocol");
    if (version != protocol::Version) {
        throw BadRequest("Protocol version " + std::to_string(version) +
                         " is not supported; this server speaks version " +
                         std::to_string(protocol::Version));
    }
    std::lock_guard lock(mutex_);
    greeted_ = true;
    return Object{{"protocol", protocol::Version},
                  {"connection", connection_},
                  {"serverTimeMicros", NowMicros()}};
}

Value Session::SignIn(const Object& args) {
    const auto result = backend_->Auth().SignIn(RequiredString(args, "credential"));
    {
        std::lock_guard lock(mutex_);
        userId_ = result.UserId;
    }
    return Object{{"userId", result.UserId}, {"token", result.Token}};
}

Value Session::Resume(const Object& args) {
    const auto userId = backend_->Auth().VerifyToken(RequiredString(args, "token"));
    if (!userId) {
        throw RequestError(ErrorCode::Unauthenticated,
                           "The session token is not valid; sign in again");
    }
    std::lock_guard lock(mutex_);
    userId_ = *userId;
    return Object{{"userId", *userId}};
}

// The credential is compared by digest and never echoed or logged.
Value Session::SignInAsOperator(const Object& args) {
    if (!backend_->Operators().Accepts(RequiredString(args, "credential"))) {
        throw RequestError(ErrorCode::Unauthenticated, "The operators' credential is not valid");
    }
    std::lock_guard lock(mutex_);
    operator_ = true;
    return Object{{"operator", true}};
}

std::string Session::UserId() const {
    std::lock_guard lock(mutex_);
    return userId_;
}

Recipient Session::CurrentRecipient() const {
    return {connection_, UserId()};
}

Writer Session::CurrentWriter() const {
    std::lock_guard lock(mutex_);
    return {connection_, userId_, operator_};
}

Value Session::Listen(Kind kind, const Object& args) {
    const auto sub = RequiredListenerNumber(args);
    {
        std::lock_guard lock(mutex_);
        if (subscriptions_.contains(sub)) {
            throw BadRequest("Listener " + std::to_string(sub) + " is already registered");
        }
    }
    std::uint64_t backendId = 0;
    switch (kind) {
        case Kind::Document:
            backendId = backend_->Documents().Subscribe(
                RequiredString(args, "collection"), RequiredString(args, "id"),
                [this, sub](const DocumentState& state) {
                    Send(Object{
                        {"v", protocol::Version},
                        {"event", "doc.snapshot"},
                        {"sub", sub},
                        {"snapshot",
                         EncodeSnapshot(state, backend_->ViewFor(CurrentRecipient(), state))}});
                });
            break;
        case Kind::TreeValue:
            backendId = backend_->Tree().ListenValue(RequiredString(args, "path"),
                                                     [this, sub](const Value& value) {
                                                         Send(Object{{"v", protocol::Version},
                                                                     {"event", "tree.value"},
                                                                     {"sub", sub},
                                                                     {"value", value}});
                                                     });
            break;
        case Kind::TreeChildAdded:
            backendId = backend_->Tree().ListenChildAdded(
                RequiredString(args, "path"), RequiredLimit(args, "limitToLast"),
                [this, sub](const std::string& key, const Value& value) {
                    Send(Object{{"v", protocol::Version},
                                {"event", "tree.childAdded"},
                                {"sub", sub},
                                {"key", key},
                                {"value", value}});
                });
            break;
    }
    bool stopNow = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            stopNow = true;
        } else {
            subscriptions_.emplace(sub, Subscription{kind, backendId});
        }
    }
    if (stopNow) {
        StopSubscription({kind, backendId});
    }
    return Object();
}

void Session::StopSubscription(const Subscription& subscription) {
    if (subscription.What == Kind::Document) {
        backend_->Documents().Unsubscribe(subscription.BackendId);
    } else {
        backend_->Tree().Unsubscribe(subscription.BackendId);
    }
}

Value Session::Unlisten(const Object& args) {
    const auto sub = RequiredListenerNumber(args);
    std::optional<Subscription> found;
    {
        std::lock_guard lock(mutex_);
        auto it = subscriptions_.find(sub);
        if (it != subscriptions_.end()) {
            found = it->second;
            subscriptions_.erase(it);
        }
    }
    if (found) {
        StopSubscription(*found);
    }
    push_.Unlisten(sub);
    return Object();
}

void Session::Close() {
    std::map<std::uint64_t, Subscription> subscriptions;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        subscriptions.swap(subscriptions_);
    }
    for (const auto& [sub, subscription] : subscriptions) {
        StopSubscription(subscription);
    }
    push_.Close();
    backend_->CloseConnection(connection_);
}

}  // namespace valskarn::server
