#include "server/Session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>

#include "protocol/ServiceError.hpp"
#include "protocol/Tree.hpp"
#include "server/RoomRetention.hpp"

namespace valskarn::server {

using namespace valskarn::protocol;

namespace {

std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The decoded values move on into the store's forms: a frame's data is copied only where the
// store applies it.
std::vector<FieldWrite> ToFieldWrites(protocol::FieldWrites fields) {
    std::vector<FieldWrite> converted;
    converted.reserve(fields.size());
    for (auto& field : fields) {
        converted.push_back({ParseFieldPath(field.Path), std::move(field.Plain), field.IsIncrement,
                             field.IncrementBy});
    }
    return converted;
}

DocumentWrite ToWrite(protocol::DocumentWrite write) {
    DocumentWrite converted;
    converted.Collection = std::move(write.Collection);
    converted.Id = std::move(write.Id);
    if (write.IsSet) {
        converted.Action = DocumentWrite::Kind::Set;
        converted.Data = std::move(write.Data);
    } else {
        converted.Action = DocumentWrite::Kind::Update;
        converted.Fields = ToFieldWrites(std::move(write.Fields));
    }
    return converted;
}

protocol::Snapshot ToSnapshot(const DocumentState& state, Object data) {
    return {state.Collection, state.Id, state.Exists, state.Version, std::move(data)};
}

// The writes whose refusal is judged on this node's memory, and that write nothing when
// refused.
bool RefusalMayBeStale(std::string_view op) {
    static constexpr std::array<std::string_view, 9> kWrites{
        op::DocSet,      op::DocUpdate,  op::DocCommit,         op::TreeSet,
        op::TreeUpdate,  op::TreeRemove, op::TreeCompareAndSet, op::TreeOnDisconnectRemove,
        op::CallFunction};
    return std::find(kWrites.begin(), kWrites.end(), op) != kWrites.end();
}

bool IsRefusal(ErrorCode code) {
    return code == ErrorCode::PermissionDenied || code == ErrorCode::NotFound ||
           code == ErrorCode::FailedPrecondition;
}

// A commit or compare-and-set that did not hold over the versions this node had.
bool LostRace(const std::string& op, const Value& result) {
    if (op == op::DocCommit) {
        return !Committed::Decode(result.as_object()).IsCommitted;
    }
    if (op == op::TreeCompareAndSet) {
        return !CompareAndSetResult::Decode(result.as_object()).IsCommitted;
    }
    return false;
}

}  // namespace

Session::Session(std::shared_ptr<Backend> backend, FrameSink sink, SessionLimits limits,
                 EndRequest onEnd)
    : backend_(std::move(backend)),
      outbox_(std::make_shared<Outbox>()),
      limits_(limits),
      onEnd_(std::move(onEnd)),
      connection_(backend_->OpenConnection()),
      push_(backend_->Push(), [this](Object event) {
          event["v"] = protocol::Version;
          backend_->Metrics().ListenerNotified();
          Send(boost::json::serialize(event));
      }) {
    outbox_->Sink = std::move(sink);
}

Session::~Session() {
    Close();
}

void Session::Outbox::Send(std::string frame) {
    MutexLock lock(Mutex);
    if (!Closed) {
        Sink(std::move(frame));
    }
}

void Session::Send(std::string frame) {
    outbox_->Send(std::move(frame));
}

void Session::SendEvent(std::string_view name, std::uint64_t sub, Object body) {
    backend_->Metrics().ListenerNotified();
    Send(EncodeEvent({std::string(name), sub, std::move(body)}));
}

// Listeners that get an equal view of a version share its encoding.
void Session::SendSnapshot(std::uint64_t sub, const DocumentState& state) {
    const auto recipient = CurrentRecipient();
    const auto encode = [&state](const Object& seen) {
        return EncodeEventMembers(SnapshotEvent{ToSnapshot(state, seen)}.Encode());
    };
    if (!state.Encodings) {
        Send(EncodeEvent(SnapshotEvent::Name, sub, encode(backend_->ViewFor(recipient, state))));
        return;
    }
    if (const auto key = backend_->ViewKey(recipient, state)) {
        // Found again by the view's name, a small object: whole views are neither compared
        // (every listener against every distinct view) nor made for any but the first of a name.
        const Object named{{"view", *key}};
        Send(EncodeEvent(SnapshotEvent::Name, sub,
                         state.Encodings->EncodedFor(named, [&](const Object&) {
                             return encode(backend_->ViewFor(recipient, state));
                         })));
        return;
    }
    Send(EncodeEvent(SnapshotEvent::Name, sub,
                     state.Encodings->EncodedFor(backend_->ViewFor(recipient, state), encode)));
}

void Session::HandleFrame(std::string_view frame) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    HandleFrame(frame, [answered] { answered->set_value(); });
    done.wait();
}

void Session::HandleFrame(std::string_view frame, Handled handled) {
    {
        // A frame that was on its way when the session ended changes nothing.
        MutexLock lock(mutex_);
        if (closed_) {
            if (handled) {
                handled();
            }
            return;
        }
    }
    Response response;
    std::string op;
    bool wellFormed = false;
    try {
        auto request = DecodeRequest(frame, backend_->Options().MaxFrameBytes, response.Id);
        wellFormed = true;
        op = request.Op;
        if (CommitWithoutWaiting(request, handled)) {
            CountFrame(true);
            return;
        }
        response.Result = Dispatch(request);
        backend_->Metrics().RequestAnswered(op, response.Result);
    } catch (...) {
        auto id = std::move(response.Id);
        response = Refusal(*backend_, connection_, op, std::current_exception());
        response.Id = std::move(id);
    }
    Send(EncodeResponse(response));
    CountFrame(wellFormed);
    if (handled) {
        handled();
    }
}

Response Session::Refusal(Backend& backend, ConnectionId connection, const std::string& op,
                          std::exception_ptr error) {
    Response response;
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& refused) {
        backend.Metrics().RequestRefused(op, refused.Code() == ErrorCode::PermissionDenied,
                                         refused.what());
        // Made afresh: a copy would share its message with the exception, which other
        // threads may hold, under a count inside libstdc++ that ThreadSanitizer cannot see.
        response.Error = ServiceError(refused.Code(), refused.what());
    } catch (const std::exception& failed) {
        // The details (storage messages, file names) stay in the server's log.
        std::cerr << "level=error event=request-failed connection=" << connection << " reason=\""
                  << failed.what() << "\"\n";
        response.Error =
            ServiceError(ErrorCode::Internal, "The server failed to handle the request");
    }
    return response;
}

bool Session::CommitWithoutWaiting(Request& request, Handled& handled) {
    const auto& op = request.Op;
    if ((op != op::DocSet && op != op::DocUpdate && op != op::DocCommit) ||
        !backend_->Documents().CommitsWithoutWaiting()) {
        return false;
    }
    {
        MutexLock lock(mutex_);
        if (!greeted_) {
            throw BadRequest("The first request of a connection must be \"hello\"");
        }
    }
    const auto writer = CurrentWriter();
    backend_->AdmitRequest(writer, op, request.Args);
    RefuseBanned(writer.UserId);
    std::vector<ReadPrecondition> reads;
    std::vector<DocumentWrite> writes;
    if (op == op::DocCommit) {
        auto commit = protocol::Commit::Decode(request.Args);
        for (auto& read : commit.Reads) {
            reads.push_back({std::move(read.Collection), std::move(read.Id), read.Version});
        }
        for (auto& write : commit.Writes) {
            writes.push_back(ToWrite(std::move(write)));
        }
    } else if (op == op::DocSet) {
        auto set = SetDocument::Decode(request.Args);
        writes.push_back(
            ToWrite({std::move(set.Collection), std::move(set.Id), true, std::move(set.Data), {}}));
    } else {
        auto update = UpdateDocument::Decode(request.Args);
        writes.push_back(ToWrite({std::move(update.Collection),
                                  std::move(update.Id),
                                  false,
                                  {},
                                  std::move(update.Fields)}));
    }
    // Answered from the sync's completion, which may come after this session is gone: it keeps
    // only what the answer needs.
    backend_->Documents().CommitAsync(
        std::move(reads), std::move(writes), writer,
        [backend = backend_, outbox = outbox_, connection = connection_, op, id = request.Id,
         handled = std::move(handled)](std::exception_ptr error, bool committed) {
            Response response;
            if (error) {
                response = Refusal(*backend, connection, op, error);
            } else {
                response.Result = op == op::DocCommit ? Committed{committed}.Encode() : Object();
                backend->Metrics().RequestAnswered(op, response.Result);
            }
            response.Id = id;
            outbox->Send(EncodeResponse(response));
            if (handled) {
                handled();
            }
        });
    return true;
}

void Session::CountFrame(bool wellFormed) {
    badFrames_ = wellFormed ? 0 : badFrames_ + 1;
    if (badFrames_ < limits_.MaxBadFrames) {
        return;
    }
    badFrames_ = 0;
    Close();
    if (onEnd_) {
        onEnd_("Too many malformed frames");
    }
}

Value Session::Dispatch(const Request& request) {
    const auto& op = request.Op;
    const auto& args = request.Args;
    if (op == op::Hello) {
        return Hello(args);
    }
    {
        MutexLock lock(mutex_);
        if (!greeted_) {
            throw BadRequest("The first request of a connection must be \"hello\"");
        }
    }
    backend_->AdmitRequest(CurrentWriter(), op, args);
    if (op == op::Ping) {
        return Object();
    }
    if (op == op::SignIn) {
        return SignIn(args);
    }
    if (op == op::Resume) {
        return Resume(args);
    }
    if (op == op::OperatorSignIn) {
        return SignInAsOperator(args);
    }
    if (RefusalMayBeStale(op)) {
        RefuseBanned(UserId());
        return Judged(request);
    }
    return Perform(request);
}

// On a store other nodes write too, this node may not yet have heard of a commit made at
// another one a moment ago (a player joined through it, and writes here at once). A refusal
// made before anything was written is then judged again once this node has caught up; only a
// second refusal goes to the client.
Value Session::Judged(const Request& request) {
    try {
        auto result = Perform(request);
        if (!LostRace(request.Op, result) || !backend_->CatchUp()) {
            return result;
        }
    } catch (const ServiceError& error) {
        if (!IsRefusal(error.Code()) || !backend_->CatchUp()) {
            throw;
        }
    }
    // The first judgement passed the write budget before it was refused: one client write
    // costs one write, however often it is judged.
    if (const auto userId = UserId(); !userId.empty()) {
        backend_->Budget().GiveBack(userId);
    }
    return Perform(request);
}

Value Session::Perform(const Request& request) {
    const auto& op = request.Op;
    const auto& args = request.Args;
    if (auto result = Documents(request)) {
        return std::move(*result);
    }
    if (auto result = Tree(request)) {
        return std::move(*result);
    }
    if (op == op::Unlisten) {
        return Unlisten(args);
    }
    if (push::PushSession::IsPushOperation(op)) {
        const auto writer = CurrentWriter();
        return push_.Handle(op, args, {writer.UserId, writer.IsOperator});
    }
    if (op == op::CallFunction) {
        const auto call = CallFunction::Decode(args);
        return FunctionResult{backend_->Functions().Call(call.Name, call.Arguments, UserId())}
            .Encode();
    }
    if (op == op::RoomDelete) {
        return DeleteRoom(args);
    }
    if (op == op::Backup) {
        return BackUp(args);
    }
    if (op == op::Ban) {
        return Ban(args);
    }
    throw BadRequest("Unknown operation \"" + op + "\"");
}

std::optional<Value> Session::Documents(const Request& request) {
    const auto& op = request.Op;
    const auto& args = request.Args;
    auto& documents = backend_->Documents();
    if (op == op::DocGet) {
        const auto address = GetDocument::Decode(args);
        auto state = documents.Get(address.Collection, address.Id);
        // Another node may have made it a moment ago (a room the player was just told of).
        if (!state.Exists && backend_->CatchUp()) {
            state = documents.Get(address.Collection, address.Id);
        }
        return ToSnapshot(state, backend_->ViewFor(CurrentRecipient(), state)).Encode();
    }
    if (op == op::DocSet || op == op::DocUpdate) {
        protocol::DocumentWrite write;
        if (op == op::DocSet) {
            auto set = SetDocument::Decode(args);
            write = {std::move(set.Collection), std::move(set.Id), true, std::move(set.Data), {}};
        } else {
            auto update = UpdateDocument::Decode(args);
            write = {std::move(update.Collection),
                     std::move(update.Id),
                     false,
                     {},
                     std::move(update.Fields)};
        }
        const auto writer = CurrentWriter();
        documents.Commit({}, {ToWrite(std::move(write))}, &writer);
        return Object();
    }
    if (op == op::DocCommit) {
        auto commit = protocol::Commit::Decode(args);
        std::vector<ReadPrecondition> reads;
        for (auto& read : commit.Reads) {
            reads.push_back({std::move(read.Collection), std::move(read.Id), read.Version});
        }
        std::vector<DocumentWrite> writes;
        for (auto& write : commit.Writes) {
            writes.push_back(ToWrite(std::move(write)));
        }
        const auto writer = CurrentWriter();
        return Committed{documents.Commit(reads, writes, &writer)}.Encode();
    }
    if (op == op::DocQuery) {
        const auto decoded = QueryDocuments::Decode(args);
        DocumentQuery query;
        query.Collection = decoded.Collection;
        if (decoded.Where) {
            query.Filter.emplace(ParseFieldPath(decoded.Where->first), decoded.Where->second);
        }
        if (decoded.OrderBy) {
            query.OrderBy = ParseFieldPath(*decoded.OrderBy);
        }
        query.LimitToLast = decoded.LimitToLast;
        QueryResult found;
        const auto recipient = CurrentRecipient();
        for (const auto& state : documents.Query(query)) {
            found.Documents.push_back(ToSnapshot(state, backend_->ViewFor(recipient, state)));
        }
        return found.Encode();
    }
    if (op == op::DocListen) {
        const auto listen = ListenDocument::Decode(args);
        Listen(Kind::Document, listen.Sub, [&] {
            return documents.Subscribe(
                listen.Collection, listen.Id,
                [this, sub = listen.Sub](const DocumentState& state) { SendSnapshot(sub, state); });
        });
        return Object();
    }
    return std::nullopt;
}

std::optional<Value> Session::Tree(const Request& request) {
    const auto& op = request.Op;
    const auto& args = request.Args;
    auto& tree = backend_->Tree();
    if (op == op::TreeGet) {
        return ValueResult{tree.Get(GetValue::Decode(args).Path)}.Encode();
    }
    if (op == op::TreeListenValue) {
        const auto listen = ListenValue::Decode(args);
        Listen(Kind::TreeValue, listen.Sub, [&] {
            return tree.ListenValue(listen.Path, [this, sub = listen.Sub](const Value& value) {
                SendEvent(ValueResult::Name, sub, ValueResult{value}.Encode());
            });
        });
        return Object();
    }
    if (op == op::TreeListenChildAdded) {
        const auto listen = ListenChildAdded::Decode(args);
        Listen(Kind::TreeChildAdded, listen.Sub, [&] {
            return tree.ListenChildAdded(
                listen.Path, listen.LimitToLast,
                [this, sub = listen.Sub](const std::string& key, const Value& value) {
                    SendEvent(ChildAddedEvent::Name, sub, ChildAddedEvent{key, value}.Encode());
                });
        });
        return Object();
    }
    const auto writer = CurrentWriter();
    if (op == op::TreeSet) {
        const auto set = SetValue::Decode(args);
        tree.Set(set.Path, set.Data, &writer);
        return Object();
    }
    if (op == op::TreeUpdate) {
        const auto update = UpdateChildren::Decode(args);
        tree.Update(update.Path, update.Children, &writer);
        return Object();
    }
    if (op == op::TreeRemove) {
        tree.Remove(RemoveValue::Decode(args).Path, &writer);
        return Object();
    }
    if (op == op::TreeCompareAndSet) {
        const auto cas = CompareAndSet::Decode(args);
        CompareAndSetResult result;
        result.IsCommitted =
            tree.CompareAndSet(cas.Path, cas.Expected, cas.Data, result.Current, &writer);
        return result.Encode();
    }
    if (op == op::TreeOnDisconnectRemove) {
        tree.AddDisconnectRemoval(connection_, RemoveOnDisconnect::Decode(args).Path, &writer);
        return Object();
    }
    return std::nullopt;
}

Value Session::Hello(const Object& args) {
    const auto version = protocol::Hello::Decode(args).Protocol;
    if (version != protocol::Version) {
        throw BadRequest("Protocol version " + std::to_string(version) +
                         " is not supported; this server speaks version " +
                         std::to_string(protocol::Version));
    }
    MutexLock lock(mutex_);
    greeted_ = true;
    return HelloResult{protocol::Version, connection_, NowMicros()}.Encode();
}

Value Session::SignIn(const Object& args) {
    const auto result = backend_->Auth().SignIn(protocol::SignIn::Decode(args).Credential);
    RefuseBanned(result.UserId);
    {
        MutexLock lock(mutex_);
        userId_ = result.UserId;
    }
    return protocol::SignInResult{result.UserId, result.Token}.Encode();
}

Value Session::Resume(const Object& args) {
    const auto userId = backend_->Auth().VerifyToken(protocol::Resume::Decode(args).Token);
    if (!userId) {
        throw ServiceError(ErrorCode::Unauthenticated,
                           "The session token is not valid; sign in again");
    }
    RefuseBanned(*userId);
    MutexLock lock(mutex_);
    userId_ = *userId;
    return ResumeResult{*userId}.Encode();
}

// The credential is compared by digest and never echoed or logged.
Value Session::SignInAsOperator(const Object& args) {
    if (!backend_->Operators().Accepts(OperatorSignIn::Decode(args).Credential)) {
        throw ServiceError(ErrorCode::Unauthenticated, "The operators' credential is not valid");
    }
    MutexLock lock(mutex_);
    operator_ = true;
    return OperatorResult{true}.Encode();
}

std::string Session::UserId() const {
    MutexLock lock(mutex_);
    return userId_;
}

Recipient Session::CurrentRecipient() const {
    return {connection_, UserId()};
}

Writer Session::CurrentWriter() const {
    MutexLock lock(mutex_);
    return {connection_, userId_, operator_};
}

void Session::Listen(Kind kind, std::uint64_t sub,
                     const std::function<std::uint64_t()>& subscribe) {
    {
        MutexLock lock(mutex_);
        if (subscriptions_.contains(sub)) {
            throw BadRequest("Listener " + std::to_string(sub) + " is already registered");
        }
        if (subscriptions_.size() >= limits_.MaxListeners) {
            throw ServiceError(ErrorCode::ResourceExhausted,
                               "A connection may hold at most " +
                                   std::to_string(limits_.MaxListeners) + " listeners");
        }
    }
    const auto backendId = subscribe();
    bool stopNow = false;
    {
        MutexLock lock(mutex_);
        if (closed_) {
            stopNow = true;
        } else {
            subscriptions_.emplace(sub, Subscription{kind, backendId});
        }
    }
    if (stopNow) {
        StopSubscription({kind, backendId});
    }
}

void Session::StopSubscription(const Subscription& subscription) {
    if (subscription.What == Kind::Document) {
        backend_->Documents().Unsubscribe(subscription.BackendId);
    } else {
        backend_->Tree().Unsubscribe(subscription.BackendId);
    }
}

Value Session::DeleteRoom(const Object& args) {
    const auto request = RoomDelete::Decode(args);
    if (!CurrentWriter().IsOperator) {
        throw ServiceError(ErrorCode::PermissionDenied, "Only operators may remove a room");
    }
    const bool removed = RemoveRoom(*backend_, request.RoomId);
    if (removed) {
        backend_->Metrics().RoomRemoved(net::ServerMetrics::RoomRemoval::Operator);
    }
    return RoomDeleteResult{removed}.Encode();
}

Value Session::BackUp(const Object& args) {
    const auto request = Backup::Decode(args);
    if (!CurrentWriter().IsOperator) {
        throw ServiceError(ErrorCode::PermissionDenied, "Only operators may back up the database");
    }
    if (!std::filesystem::path(request.File).is_absolute()) {
        throw BadRequest("The backup file must be an absolute path on the server's machine");
    }
    backend_->Backup(request.File);
    return BackupResult{request.File,
                        static_cast<std::int64_t>(std::filesystem::file_size(request.File))}
        .Encode();
}

void Session::RefuseBanned(const std::string& userId) const {
    if (!userId.empty() && !backend_->Tree().Get(protocol::tree::Ban(userId)).is_null()) {
        throw ServiceError(
            ErrorCode::PermissionDenied,
            "The operators have banned the user " + userId + ": it may not sign in or write");
    }
}

Value Session::Ban(const Object& args) {
    const auto request = BanUser::Decode(args);
    if (!CurrentWriter().IsOperator) {
        throw ServiceError(ErrorCode::PermissionDenied, "Only operators may ban a user");
    }
    // A user id is one step of a path, never a path.
    CheckDocumentId(request.UserId);
    const auto path = protocol::tree::Ban(request.UserId);
    if (request.Banned) {
        backend_->Tree().Set(path, true);
    } else {
        backend_->Tree().Remove(path);
    }
    return request.Encode();
}

Value Session::Unlisten(const Object& args) {
    const auto sub = protocol::Unlisten::Decode(args).Sub;
    std::optional<Subscription> found;
    {
        MutexLock lock(mutex_);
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
        MutexLock lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        subscriptions.swap(subscriptions_);
    }
    {
        MutexLock lock(outbox_->Mutex);
        outbox_->Closed = true;
    }
    for (const auto& [sub, subscription] : subscriptions) {
        StopSubscription(subscription);
    }
    push_.Close();
    backend_->CloseConnection(connection_);
}

}  // namespace valskarn::server
