/*
 * Turns one connection's request frames into calls on the shared backend, and sends back answers
 * and listener events. HandleFrame decodes a frame, then either hands a document write to an
 * asynchronous commit or runs Dispatch, which admits, charges and routes the request. A hello must
 * come first, and the sign-ins set the identity that later requests and watched listeners are
 * judged by. One mutex guards that identity and the subscriptions, while frames leave through a
 * shared outbox that a commit's completion can still hold once the session is gone. Close shuts
 * the outbox before it ends the listeners and the backend connection.
 */
#include "server/Session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>

#include "model/FieldPaths.hpp"
#include "model/Rules.hpp"
#include "protocol/Functions.hpp"
#include "protocol/ServiceError.hpp"
#include "protocol/Tree.hpp"
#include "server/RoomRetention.hpp"

namespace valskarn::server {

using namespace valskarn::protocol;

namespace {

// Wall-clock time, which may jump when the machine's clock is set. It only goes into the answer to
// hello; request durations are measured with the steady clock instead.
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

// Taken by value so that its contents can be moved out. IsSet decides which half is filled: Data
// for a set, Fields for an update.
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

// The data comes apart from the state because callers pass the recipient's view of it, while the
// version and the address are the state's own.
protocol::Snapshot ToSnapshot(const DocumentState& state, Object data) {
    return {state.Collection, state.Id, state.Exists, state.Version, std::move(data)};
}

// The writes whose refusal is judged on this node's memory, and that write nothing when
// refused.
bool RefusalMayBeStale(std::string_view op) {
    // Membership has two more effects: SpendPeerBudget charges these operations to the
    // connection's write budget, and Dispatch looks up the ban before them. A write operation left
    // out of the list gets none of this unless it is handled apart, as the push operations are.
    static constexpr std::array<std::string_view, 9> kWrites{
        op::DocSet,      op::DocUpdate,  op::DocCommit,         op::TreeSet,
        op::TreeUpdate,  op::TreeRemove, op::TreeCompareAndSet, op::TreeOnDisconnectRemove,
        op::CallFunction};
    return std::find(kWrites.begin(), kWrites.end(), op) != kWrites.end();
}

// The codes that may change once this node has heard more. Judged passes any other ServiceError
// straight on.
bool IsRefusal(ErrorCode code) {
    return code == ErrorCode::PermissionDenied || code == ErrorCode::NotFound ||
           code == ErrorCode::FailedPrecondition;
}

// A commit or compare-and-set that did not hold over the versions this node had.
bool LostRace(const std::string& op, const Value& result) {
    // The result is already encoded for the client, so it is decoded again here to read the one
    // flag. Other operations report a refusal by throwing, never through their result.
    if (op == op::DocCommit) {
        return !Committed::Decode(result.as_object()).IsCommitted;
    }
    if (op == op::TreeCompareAndSet) {
        return !CompareAndSetResult::Decode(result.as_object()).IsCommitted;
    }
    return false;
}

bool IsTrue(const Value* value) {
    // A missing field (null) and a value of another type, such as 1 or "true", both count as
    // false.
    return value != nullptr && value->is_bool() && value->get_bool();
}

// Whether the write leaves its room public, as far as the write itself says.
bool MakesRoomPublic(const DocumentWrite& write) {
    if (write.Collection != model::paths::RoomCollection) {
        return false;
    }
    const auto publicIn = [](const Value& options) {
        return options.is_object() &&
               IsTrue(options.get_object().if_contains(model::fields::Public));
    };
    if (write.Action == DocumentWrite::Kind::Set) {
        const auto* options = write.Data.if_contains(model::fields::Options);
        return options != nullptr && publicIn(*options);
    }
    // An update counts when it writes the flag itself or replaces the whole options object. One
    // that touches other fields does not, even if the stored room is public already, so it passes
    // LimitOpenPublicRooms without a query.
    return std::any_of(write.Fields.begin(), write.Fields.end(), [&](const FieldWrite& field) {
        const FieldPath whole{std::string(model::fields::Options)};
        const FieldPath flag{std::string(model::fields::Options),
                             std::string(model::fields::Public)};
        return (field.Path == flag && IsTrue(&field.Plain)) ||
               (field.Path == whole && publicIn(field.Plain));
    });
}

// Refuses writes that would leave `writer` owning more open public rooms than allowed. Judged
// before the commit, so concurrent commits of one player may pass one more each.
void LimitOpenPublicRooms(Backend& backend, const Writer& writer,
                          const std::vector<DocumentWrite>& writes) {
    // Operators are exempt, and without a user id there is no player to count rooms against.
    if (writer.IsOperator || writer.UserId.empty()) {
        return;
    }
    std::vector<std::string> made;
    for (const auto& write : writes) {
        if (MakesRoomPublic(write)) {
            made.push_back(write.Id);
        }
    }
    if (made.empty()) {
        return;
    }
    DocumentQuery query;
    query.Collection = model::paths::RoomCollection;
    query.Filter.emplace(ParseFieldPath(model::paths::OptionsPublic), true);
    // Starts from the rooms this request makes public, because the query below sees the store as
    // it is before the commit.
    std::size_t open = made.size();
    for (const auto& room : backend.Documents().Query(query)) {
        const auto* owner = room.Data.if_contains(model::fields::RoomOwner);
        const auto* ownerId = owner != nullptr && owner->is_object()
                                  ? owner->get_object().if_contains(model::fields::UserId)
                                  : nullptr;
        const bool owned =
            ownerId != nullptr && ownerId->is_string() && ownerId->get_string() == writer.UserId;
        // Rooms in a game do not count, and a room being written now was counted already. With a
        // limit of 3 and three open rooms, a fourth gives 1 + 3 = 4 and is refused, while writing
        // one of the three again gives 1 + 2 = 3 and passes.
        if (owned && !IsTrue(room.Data.if_contains(model::fields::InGame)) &&
            std::find(made.begin(), made.end(), room.Id) == made.end()) {
            ++open;
        }
    }
    // A negative setting becomes 0 before the cast, which would otherwise turn it into a huge
    // limit. At 0 every write that makes a room public is refused for ordinary players.
    const auto most = static_cast<std::size_t>(std::max(backend.Options().MaxOpenPublicRooms, 0));
    if (open > most) {
        throw ServiceError(ErrorCode::ResourceExhausted,
                           "a player may have at most " + std::to_string(most) +
                               " open public rooms; start a game in one or close one first");
    }
}

// A room is joinable unless it is in a game or its player list is full. A missing list, or one
// that is not an array, counts as room to join.
bool Joinable(const Object& room) {
    const auto* players = room.if_contains(model::fields::Players);
    return !IsTrue(room.if_contains(model::fields::InGame)) &&
           !(players != nullptr && players->is_array() &&
             players->get_array().size() >= static_cast<std::size_t>(model::MaxPlayersPerGame));
}

// The public room list shows the newest rooms: rooms a player can join come first, so rooms in
// a game or full never push an open one out. Kept in the query's order.
std::vector<DocumentState> FavouringJoinable(DocumentTable& documents, DocumentQuery query) {
    const bool publicList = query.Collection == model::paths::RoomCollection && query.Filter &&
                            query.Filter->first == ParseFieldPath(model::paths::OptionsPublic) &&
                            query.LimitToLast;
    if (!publicList) {
        return documents.Query(query);
    }
    const auto limit = static_cast<std::size_t>(std::max(*query.LimitToLast, 0));
    // Lifted before the query, or the store would cut the list to the newest rooms before the
    // joinable ones among the older could be preferred.
    query.LimitToLast.reset();
    auto all = documents.Query(query);
    std::vector<bool> chosen(all.size(), false);
    std::size_t taken = 0;
    // Two passes from the newest end: joinable rooms first, then whatever else still fits. With a
    // limit of 3 and rooms A (open), B (in game), C (open), D (full) from oldest to newest, the
    // first pass takes C and A and the second takes D, so the result is A, C, D.
    for (const bool joinableOnly : {true, false}) {
        for (std::size_t i = all.size(); i-- > 0 && taken < limit;) {
            if (!chosen[i] && (!joinableOnly || Joinable(all[i].Data))) {
                chosen[i] = true;
                ++taken;
            }
        }
    }
    std::vector<DocumentState> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (chosen[i]) {
            kept.push_back(std::move(all[i]));
        }
    }
    return kept;
}

}  // namespace

// The connection id given by the backend is what peer budgets, writers, views and removals on
// disconnect are keyed by. Push events bypass EncodeEvent, so the callback below adds the protocol
// version to each itself.
Session::Session(std::shared_ptr<Backend> backend, FrameSink sink, SessionLimits limits,
                 EndRequest onEnd)
    : backend_(std::move(backend)),
      outbox_(std::make_shared<Outbox>()),
      limits_(limits),
      onEnd_(std::move(onEnd)),
      connection_(backend_->OpenConnection()),
      push_(backend_->Push(), [this](Object event) {
          event["v"] = protocol::Version;
          backend_->Metrics().PushDelivered();
          Send(boost::json::serialize(event));
      }) {
    outbox_->Sink = std::move(sink);
    backend_->Peers().Open(connection_, limits_.Address);
}

Session::~Session() {
    Close();
}

// The sink runs under the outbox's lock, so frames sent from several threads go out one at a time.
// Close sets the flag under the same lock, so once it has done so no frame reaches the sink.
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
    Send(EncodeEvent({std::string(name), sub, std::move(body)}));
}

// Listeners that get an equal view of a version share its encoding.
void Session::SendSnapshot(std::uint64_t sub, const DocumentState& state) {
    backend_->Metrics().Delivered(state.DurableAt);
    const auto recipient = CurrentRecipient();
    // Takes the view by value: a view made for this encoding alone is moved in, not copied.
    const auto encode = [&state](Object seen) {
        // Only the event's members are encoded here, as these are the part listeners can share.
        // EncodeEvent adds the listener number afterwards, since that differs for each.
        return EncodeEventMembers(SnapshotEvent{ToSnapshot(state, std::move(seen))}.Encode());
    };
    // Without a place to share encodings, the view is made and encoded for this listener alone.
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
    // This view has no name, so the view itself is the key: it has to be made for every listener,
    // and only the encoding is saved.
    Send(EncodeEvent(SnapshotEvent::Name, sub,
                     state.Encodings->EncodedFor(backend_->ViewFor(recipient, state), encode)));
}

// The waiting form: it returns once the frame has been answered, even when a commit completes on
// another thread. The promise is shared with the callback, so it outlives set_value if this thread
// wakes and returns first.
void Session::HandleFrame(std::string_view frame) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    HandleFrame(frame, [answered] { answered->set_value(); });
    done.wait();
}

// Answers one frame and then calls handled. For a write taken over by CommitWithoutWaiting, both
// the answer and that call are left to the commit's completion, which may come after this returns.
void Session::HandleFrame(std::string_view frame, Handled handled) {
    const auto received = std::chrono::steady_clock::now();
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
        // The id is written straight into the response, so whatever was read of it before decoding
        // failed still goes out with the refusal.
        auto request = DecodeRequest(frame, backend_->Options().MaxFrameBytes, response.Id);
        // Set as soon as decoding succeeds: a request refused later on is still a well-formed
        // frame and does not count towards ending the connection.
        wellFormed = true;
        op = request.Op;
        if (CommitWithoutWaiting(request, handled, received)) {
            CountFrame(true);
            return;
        }
        response.Result = Dispatch(request);
        backend_->Metrics().RequestAnswered(op, response.Result,
                                            std::chrono::steady_clock::now() - received);
    } catch (...) {
        // Refusal builds a new response without an id, so the id is set aside and put back.
        auto id = std::move(response.Id);
        response = Refusal(*backend_, connection_, op, std::current_exception(), received);
        response.Id = std::move(id);
    }
    Send(EncodeResponse(response));
    // Comes after the answer because it may close the outbox; the other way round, the last
    // refusal would never reach the client.
    CountFrame(wellFormed);
    if (handled) {
        handled();
    }
}

// Needs only the backend and a connection id, so a commit's completion can call it without a
// session. A ServiceError reaches the client with its own code and text, any other standard
// exception as a plain internal error. The caller fills in the request's id.
Response Session::Refusal(Backend& backend, ConnectionId connection, const std::string& op,
                          std::exception_ptr error,
                          std::chrono::steady_clock::time_point received) {
    Response response;
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& refused) {
        backend.Metrics().RequestRefused(op, refused.Code() == ErrorCode::PermissionDenied,
                                         std::chrono::steady_clock::now() - received);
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

// Returns false, having changed nothing, for requests it does not take; Dispatch then handles
// them. True means the completion owns the answer. Since Dispatch is bypassed, its checks are
// repeated here in the same order: greeting, admission, budget, ban. A check added to one belongs
// in the other. A refusal thrown by these checks leaves handled untouched, so HandleFrame can
// still answer and call it.
bool Session::CommitWithoutWaiting(Request& request, Handled& handled,
                                   std::chrono::steady_clock::time_point received) {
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
    SpendPeerBudget(op, request.Args);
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
    LimitOpenPublicRooms(*backend_, writer, writes);
    // Answered from the sync's completion, which may come after this session is gone: it keeps
    // only what the answer needs.
    backend_->Documents().CommitAsync(
        std::move(reads), std::move(writes), writer,
        [backend = backend_, outbox = outbox_, connection = connection_, op, id = request.Id,
         handled = std::move(handled), received](std::exception_ptr error, bool committed) {
            Response response;
            if (error) {
                response = Refusal(*backend, connection, op, error, received);
            } else {
                // Only a commit carries read preconditions, so only its answer says whether they
                // held. A set or an update has none and answers with an empty object.
                response.Result = op == op::DocCommit ? Committed{committed}.Encode() : Object();
                backend->Metrics().RequestAnswered(op, response.Result,
                                                   std::chrono::steady_clock::now() - received);
            }
            response.Id = id;
            outbox->Send(EncodeResponse(response));
            if (handled) {
                handled();
            }
        });
    return true;
}

// Counts malformed frames in a row, as any well-formed one sets the count back to 0. With a limit
// of 3, two bad frames, a good one and a bad one leave the count at 1; three bad ones together end
// the session.
void Session::CountFrame(bool wellFormed) {
    badFrames_ = wellFormed ? 0 : badFrames_ + 1;
    if (badFrames_ < limits_.MaxBadFrames) {
        return;
    }
    badFrames_ = 0;
    Close();
    // Called after Close, so the session is already detached from the backend when its owner hears
    // of the end. The callback is optional.
    if (onEnd_) {
        onEnd_("Too many malformed frames");
    }
}

// Throws at the first budget that is spent; what earlier ones gave is not returned. It runs once
// for each request, before Judged, so a second judgement is not charged to the connection again.
// Reads and listens cost nothing here.
void Session::SpendPeerBudget(const std::string& op, const Object& args) {
    auto& peers = backend_->Peers();
    const auto refuse = [this](std::string_view kind, const std::string& what) {
        backend_->Metrics().BudgetRefused(kind, UserId());
        throw ServiceError(ErrorCode::ResourceExhausted, what + " in a short time; slow down");
    };
    if (op == op::OperatorSignIn) {
        // Taken before the credential is compared, so guessing is slow however it goes.
        if (!peers.TryTake(rules::PeerSpend::OperatorGuess, connection_)) {
            refuse("operator-guesses", "too many operators' sign-ins");
        }
        return;
    }
    const bool pushSaved = op == op::PushSetEnabled || op == op::PushRegister;
    if (!RefusalMayBeStale(op) && !pushSaved) {
        return;
    }
    // One connection writes no faster than one user may, whoever it signs in as.
    if (!peers.TryTake(rules::PeerSpend::Write, connection_)) {
        refuse("connection-writes", "too many writes from this connection");
    }
    // Each registration and flip is saved, so it costs a write like any other.
    if (const auto userId = UserId();
        pushSaved && !userId.empty() && !backend_->Budget().TryTake(userId)) {
        refuse("user-writes", "too many writes");
    }
    // A new room id costs a write, taken above, and then one from a budget of its own.
    if (op == op::CallFunction &&
        CallFunction::Decode(args).Name == protocol::fn::GenerateRoomId::Name &&
        !peers.TryTake(rules::PeerSpend::RoomId, connection_)) {
        refuse("room-ids", "too many room ids");
    }
}

// Only hello passes without a greeting, admission or budget. Admission comes before the budgets,
// so a request it refuses spends nothing from the connection's allowance. The sign-ins return
// before the ban lookup, and SignIn and Resume check the ban for the user they are about to set.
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
    SpendPeerBudget(op, args);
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
        // Looked up at each write, so a ban made while the user is signed in takes hold without a
        // new sign-in.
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
        // A lost race comes back as a result and a refusal as an exception, so both ways are
        // tested. When CatchUp returns false there is nothing new to judge by, and the first
        // outcome stands.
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

// Documents and Tree are tried in turn, and each returns nothing for an operation that is not its
// own; a name no branch knows ends in a bad request. Judged may run this twice for one request, so
// a path that refuses must not have written anything.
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
        if (op == op::PushListen) {
            const auto sub = PushListen::Decode(args).Sub;
            // Push listeners share their numbers and the listener limit with the others. Listen
            // makes the matching check from its side through push_.Holds.
            MutexLock lock(mutex_);
            if (subscriptions_.contains(sub)) {
                throw BadRequest("Listener " + std::to_string(sub) + " is already registered");
            }
            RequireListenerRoom();
        }
        const auto writer = CurrentWriter();
        // Saving a registration or a flip is a write like any other.
        if (op == op::PushRegister || op == op::PushSetEnabled) {
            RefuseBanned(writer.UserId);
        }
        return push_.Handle(op, args, {writer.UserId, writer.IsOperator});
    }
    if (op == op::CallFunction) {
        // The function is told the user id alone, which is empty while nobody has signed in on
        // this connection.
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

// The writes here are the waiting counterpart of CommitWithoutWaiting, used when the store cannot
// commit that way, and need the same room limit before they commit.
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
        std::vector<DocumentWrite> writes{ToWrite(std::move(write))};
        LimitOpenPublicRooms(*backend_, writer, writes);
        // The returned flag can be ignored because the list of preconditions is empty; a refusal
        // arrives as an exception.
        documents.Commit({}, writes, &writer);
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
        LimitOpenPublicRooms(*backend_, writer, writes);
        // Preconditions that no longer hold give a normal answer with the flag false, not an
        // error. LostRace reads that flag to decide whether to try again.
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
        for (const auto& state : FavouringJoinable(documents, std::move(query))) {
            found.Documents.push_back(ToSnapshot(state, backend_->ViewFor(recipient, state)));
        }
        return found.Encode();
    }
    if (op == op::DocListen) {
        const auto listen = ListenDocument::Decode(args);
        // No request is passed, so this listener gets no watch and is not judged again;
        // SendSnapshot instead takes the view of whoever is signed in at each change. The callback
        // holds a bare pointer to the session, so the subscription must end before the session
        // does, which Close sees to.
        Listen(Kind::Document, listen.Sub, [&] {
            return documents.Subscribe(
                listen.Collection, listen.Id,
                [this, sub = listen.Sub](const DocumentState& state) { SendSnapshot(sub, state); });
        });
        return Object();
    }
    return std::nullopt;
}

// Reads and listeners are answered first and the writer is taken only for the writes. Each write
// passes it on, so the tree knows which connection and user it acts for. The value and child
// listeners hand their request to Listen, which lets them be judged again later.
std::optional<Value> Session::Tree(const Request& request) {
    const auto& op = request.Op;
    const auto& args = request.Args;
    auto& tree = backend_->Tree();
    if (op == op::TreeGet) {
        return ValueResult{tree.Get(GetValue::Decode(args).Path)}.Encode();
    }
    if (op == op::TreeListenValue) {
        const auto listen = ListenValue::Decode(args);
        Listen(
            Kind::TreeValue, listen.Sub,
            [&] {
                return tree.ListenValue(listen.Path, [this, sub = listen.Sub](const Value& value) {
                    SendEvent(ValueResult::Name, sub, ValueResult{value}.Encode());
                });
            },
            &request);
        return Object();
    }
    if (op == op::TreeListenChildAdded) {
        const auto listen = ListenChildAdded::Decode(args);
        Listen(
            Kind::TreeChildAdded, listen.Sub,
            [&] {
                return tree.ListenChildAdded(
                    listen.Path, listen.LimitToLast,
                    [this, sub = listen.Sub](const std::string& key, const Value& value) {
                        SendEvent(ChildAddedEvent::Name, sub, ChildAddedEvent{key, value}.Encode());
                    });
            },
            &request);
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
        // Current is passed in to be filled by the call, and travels back to the client together
        // with the outcome.
        result.IsCommitted =
            tree.CompareAndSet(cas.Path, cas.Expected, cas.Data, result.Current, &writer);
        return result.Encode();
    }
    if (op == op::TreeOnDisconnectRemove) {
        // Filed under the connection and not the user, so two connections of one user keep
        // separate removals.
        tree.AddDisconnectRemoval(connection_, RemoveOnDisconnect::Decode(args).Path, &writer);
        return Object();
    }
    return std::nullopt;
}

Value Session::Hello(const Object& args) {
    const auto version = protocol::Hello::Decode(args).Protocol;
    // Only an exact match is accepted. After a mismatch the session stays ungreeted, and other
    // requests are refused until a matching hello arrives.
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
    // The callback charges the connection's sign-up budget and stops the sign-in by throwing. The
    // identity is set only after this and the ban check have passed, so a refused attempt leaves
    // the former user signed in.
    const auto result = backend_->Auth().SignIn(protocol::SignIn::Decode(args).Credential, [this] {
        if (!backend_->Peers().TryTake(rules::PeerSpend::SignUp, connection_)) {
            backend_->Metrics().BudgetRefused("sign-ups", "");
            throw ServiceError(ErrorCode::ResourceExhausted,
                               "too many new accounts in a short time; slow down");
        }
    });
    RefuseBanned(result.UserId);
    {
        // Held for the assignment alone, because RejudgeAll takes the same lock.
        MutexLock lock(mutex_);
        userId_ = result.UserId;
    }
    // The listeners were judged for whoever was signed in before.
    RejudgeAll();
    return protocol::SignInResult{result.UserId, result.Token}.Encode();
}

Value Session::Resume(const Object& args) {
    const auto userId = backend_->Auth().VerifyToken(protocol::Resume::Decode(args).Token);
    if (!userId) {
        throw ServiceError(ErrorCode::Unauthenticated,
                           "The session token is not valid; sign in again");
    }
    // A valid token does not override a ban, so the ban is checked before the identity changes.
    RefuseBanned(*userId);
    {
        MutexLock lock(mutex_);
        userId_ = *userId;
    }
    RejudgeAll();
    return ResumeResult{*userId}.Encode();
}

// The credential is compared by digest and never echoed or logged.
Value Session::SignInAsOperator(const Object& args) {
    if (!backend_->Operators().Accepts(OperatorSignIn::Decode(args).Credential)) {
        throw ServiceError(ErrorCode::Unauthenticated, "The operators' credential is not valid");
    }
    MutexLock lock(mutex_);
    // Set beside the user id, which stays as it was; a Writer carries both.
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

// Reads the user and the operator flag under one lock, so the pair always belongs to the same
// moment.
Writer Session::CurrentWriter() const {
    MutexLock lock(mutex_);
    return {connection_, userId_, operator_};
}

// The caller must hold the mutex. Both kinds of listener count together: with a limit of 100, 60
// subscriptions and 40 push listeners leave no room for another.
void Session::RequireListenerRoom() const {
    if (subscriptions_.size() + push_.ListenerCount() >= limits_.MaxListeners) {
        throw ServiceError(
            ErrorCode::ResourceExhausted,
            "A connection may hold at most " + std::to_string(limits_.MaxListeners) + " listeners");
    }
}

// Registers a listener in steps: check the number and the limit, set the watch, subscribe, then
// store the entry. The lock is not held while subscribing, since a callback may need it:
// SendSnapshot takes it to find the recipient.
void Session::Listen(Kind kind, std::uint64_t sub, const std::function<std::uint64_t()>& subscribe,
                     const Request* request) {
    {
        MutexLock lock(mutex_);
        if (subscriptions_.contains(sub) || push_.Holds(sub)) {
            throw BadRequest("Listener " + std::to_string(sub) + " is already registered");
        }
        RequireListenerRoom();
    }
    // A Watch of 0 means there is none, and Rejudge leaves such an entry alone.
    Subscription made{kind, 0, {}, {}, 0};
    std::optional<std::string> dependency;
    if (request != nullptr) {
        dependency = backend_->ReadDependencyOf(request->Op, request->Args);
    }
    if (dependency) {
        // The operation and its arguments are kept so that Rejudge can put the same request to
        // admission again.
        made.Op = request->Op;
        made.Args = request->Args;
        // Watched before it starts: a change from here on reaches it.
        made.Watch = backend_->Reviews().Watch(*dependency, [this, sub] { Rejudge(sub); });
    }
    try {
        made.BackendId = subscribe();
    } catch (...) {
        // Without this the watch would stay behind for a listener that never started. The number
        // is 0 when no watch was made.
        backend_->Reviews().Unwatch(made.Watch);
        throw;
    }
    bool stopNow = false;
    {
        MutexLock lock(mutex_);
        // Close may have emptied the map while the subscription was being made. An entry added now
        // would never be stopped, so it is stopped here, once the lock is released.
        if (closed_) {
            stopNow = true;
        } else {
            subscriptions_.emplace(sub, made);
        }
    }
    if (stopNow) {
        StopSubscription(made);
        return;
    }
    // This also makes up for a watch that fired before the entry was stored, when Rejudge found
    // nothing and returned.
    if (dependency) {
        // What it reads may have changed since the request was judged, before the watch.
        Rejudge(sub);
    }
}

// Puts a watched listener's original request to admission again, as the user signed in now. If it
// is admitted nothing changes; a ServiceError ends the listener and tells the client why. The work
// is done on a copy because the lock cannot be held while judging: CurrentWriter takes it too.
void Session::Rejudge(std::uint64_t sub) {
    Subscription judged;
    {
        MutexLock lock(mutex_);
        const auto found = subscriptions_.find(sub);
        if (closed_ || found == subscriptions_.end() || found->second.Watch == 0) {
            return;
        }
        judged = found->second;
    }
    std::optional<ServiceError> refusal;
    try {
        backend_->AdmitRequest(CurrentWriter(), judged.Op, judged.Args);
        return;
    } catch (const ServiceError& refused) {
        refusal.emplace(refused.Code(), refused.what());
    } catch (const std::exception& failed) {
        // The listener stays as it was: a failure to judge is no refusal.
        std::cerr << "level=error event=listener-review-failed connection=" << connection_
                  << " reason=\"" << failed.what() << "\"\n";
        return;
    }
    {
        MutexLock lock(mutex_);
        // Looked up afresh, as the lock was free during the judgement. The kind is compared along
        // with the backend id because documents and the tree number their subscriptions
        // separately.
        const auto found = subscriptions_.find(sub);
        // Ended meanwhile, or already replaced by a listener of the same number.
        if (found == subscriptions_.end() || found->second.BackendId != judged.BackendId ||
            found->second.What != judged.What) {
            return;
        }
        // Whoever takes the entry out of the map under the lock is the one to stop it, so
        // Unlisten, Close and this method never stop the same listener twice.
        subscriptions_.erase(found);
    }
    StopSubscription(judged);
    // After the backend listener is gone: nothing of it follows this.
    Send(EncodeEvent({std::string(ListenerEndedEvent::Name), sub,
                      ListenerEndedEvent{std::move(*refusal)}.Encode()}));
}

// The numbers are gathered first because Rejudge takes the lock itself and may erase entries,
// which would break a loop over the map.
void Session::RejudgeAll() {
    std::vector<std::uint64_t> judged;
    {
        MutexLock lock(mutex_);
        for (const auto& [sub, subscription] : subscriptions_) {
            if (subscription.Watch != 0) {
                judged.push_back(sub);
            }
        }
    }
    for (const auto sub : judged) {
        Rejudge(sub);
    }
}

// Ends the watch first, then the subscription in the store that issued its id, which the kind
// tells apart. Callers take the entry out of the map, or never put it in, and release the lock
// before they call this.
void Session::StopSubscription(const Subscription& subscription) {
    backend_->Reviews().Unwatch(subscription.Watch);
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
    // A room of which nothing was left is no error: the answer says false and the metrics do not
    // count a removal.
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
    // A relative path would depend on the directory the server happens to run in.
    if (!std::filesystem::path(request.File).is_absolute()) {
        throw BadRequest("The backup file must be an absolute path on the server's machine");
    }
    backend_->Backup(request.File);
    // The size is read from the finished file, so the backup must be complete when the call above
    // returns.
    return BackupResult{request.File,
                        static_cast<std::int64_t>(std::filesystem::file_size(request.File))}
        .Encode();
}

void Session::RefuseBanned(const std::string& userId) const {
    // Any value at the ban's path counts as a ban, whatever it holds. An empty id, with nobody
    // signed in, passes.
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
    // Lifting a ban removes the value, so RefuseBanned finds null again. Neither call passes a
    // writer, unlike the tree writes made for clients, because the operator check above has
    // already decided.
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
    // An unknown number is no error. The push side is asked in either case, since the number may
    // belong to one of its listeners.
    if (found) {
        StopSubscription(*found);
    }
    push_.Unlisten(sub);
    return Object();
}

// Only the first call does the work, so the destructor may follow an earlier Close. Setting
// closed_ and taking the map under one lock means Listen either had its entry taken here or sees
// the flag and stops its own.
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
        // Shut before the listeners are stopped, so a callback still running cannot send anything
        // more. A commit in flight still completes and calls its handled callback, but its answer
        // is dropped.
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
