/*
 * Connects the read rules to a backend through three callbacks. The request check looks at each
 * operation's name and arguments, asks the matching rule for a verdict and throws when it is a
 * refusal. The delivery hook and the read dependency work as a pair for listeners already running:
 * the dependency names the room document a tree listener relies on, and the hook reports that same
 * name when the document changes. Requests whose arguments cannot be read pass through, so that
 * the session or the tree can answer them itself.
 */
#include "server/rules/InstallReadRules.hpp"

#include "model/FieldPaths.hpp"
#include "protocol/Messages.hpp"
#include "protocol/ServiceError.hpp"
#include "server/Backend.hpp"
#include "server/rules/ReadRules.hpp"
#include "server/rules/StoredRooms.hpp"

namespace valskarn::server::rules {

namespace {

// The argument as the session reads it; none when missing or of another type, which the
// session itself answers with "bad-request".
std::optional<std::string> StringArgument(const Object& args, std::string_view name) {
    const auto* found = args.if_contains(name);
    if (found == nullptr || !found->is_string()) {
        return std::nullopt;
    }
    return std::string(found->get_string());
}

// Takes either integer form a JSON value can have, but only within the signed range: 50 is
// returned as 50, while 9223372036854775808, one above INT64_MAX, reads as none, as do a double
// and a string.
std::optional<std::int64_t> IntegerArgument(const Object& args, std::string_view name) {
    const auto* found = args.if_contains(name);
    if (found == nullptr) {
        return std::nullopt;
    }
    if (found->is_int64()) {
        return found->get_int64();
    }
    if (found->is_uint64() && found->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(found->get_uint64());
    }
    return std::nullopt;
}

// Gathers the parts of a query the rules judge. A missing collection becomes an empty name and a
// `where` that is no object is left out; the filter's value is kept as whatever JSON it is.
QueryShape ShapeOf(const Object& args) {
    namespace member = protocol::member;
    QueryShape shape;
    shape.Collection = StringArgument(args, member::Collection).value_or("");
    if (const auto* where = args.if_contains(member::Where); where && where->is_object()) {
        shape.WherePath = StringArgument(where->get_object(), member::Path);
        if (const auto* value = where->get_object().if_contains(member::Value)) {
            shape.WhereValue = *value;
        }
    }
    shape.OrderBy = StringArgument(args, member::OrderBy);
    shape.LimitToLast = IntegerArgument(args, member::LimitToLast);
    return shape;
}

// Compare-and-set is among the reads because its outcome depends on the stored value, so a caller
// who may not read a path is refused here.
bool IsTreeRead(const std::string& op) {
    namespace op_ = protocol::op;
    return op == op_::TreeGet || op == op_::TreeListenValue || op == op_::TreeListenChildAdded ||
           op == op_::TreeCompareAndSet;
}

void Enforce(const Caller& caller, const RuleVerdict& verdict) {
    if (verdict.IsAllowed()) {
        return;
    }
    // The verdict is looked at first, so a connection without a user id still passes wherever the
    // rules allow it. Only a refusal is split, into "sign in first" for an empty id and the rule's
    // reason for a known user.
    if (caller.userId.empty()) {
        throw protocol::ServiceError(protocol::ErrorCode::Unauthenticated,
                                     "The request needs a signed-in connection; sign in first");
    }
    throw protocol::ServiceError(protocol::ErrorCode::PermissionDenied, verdict.Message());
}

}  // namespace

void InstallReadRules(Backend& backend) {
    const auto rooms = StoredRoomsOf(backend.Documents());
    backend.SetRequestCheck(
        [rooms](const Writer& writer, const std::string& op, const Object& args) {
            const Caller caller{writer.UserId, writer.IsOperator};
            if (op == protocol::op::DocGet || op == protocol::op::DocListen) {
                // Without a readable collection there is nothing to judge, and the request goes on
                // to the session, which rejects it.
                if (const auto collection = StringArgument(args, protocol::member::Collection)) {
                    Enforce(caller, CheckDocumentRead(caller, *collection));
                }
                return;
            }
            if (op == protocol::op::DocQuery) {
                Enforce(caller, CheckDocumentQuery(caller, ShapeOf(args)));
                return;
            }
            if (IsTreeRead(op)) {
                const auto path = StringArgument(args, protocol::member::Path);
                if (!path) {
                    return;
                }
                // The path is parsed only to see whether it is well formed; the result is dropped
                // and CheckTreeRead gets the original text.
                try {
                    ParseTreePath(*path);
                } catch (const protocol::ServiceError&) {
                    return;  // the tree answers a malformed path with "bad-request"
                }
                Enforce(caller, CheckTreeRead(caller, *path, rooms));
            }
        });
    // A room's players decide who reads its presence and chat: a change of the room document
    // (a join, a kick, its deletion) judges those listeners again. A player list that is no list
    // (which no client write leaves) tells nothing new of who the players are.
    backend.Documents().SetDeliveryHook(
        [&reviews = backend.Reviews()](const std::string& collection, const std::string& id,
                                       bool exists, const Object& data) {
            if (collection != model::paths::RoomCollection) {
                return;
            }
            // The test needs `exists`, so a deletion always goes on to the review, whatever data
            // comes with it. A room without a Players field goes on too.
            if (const auto* players = data.if_contains(model::fields::Players);
                exists && players != nullptr && !players->is_array()) {
                return;
            }
            // This key must be built exactly as the dependency below builds it. For a room "r1"
            // both give the collection name followed by "/r1"; if the two forms drifted apart, a
            // change would no longer find its listeners.
            reviews.Changed(collection + "/" + id);
        });
    backend.SetReadDependency(
        [](const std::string& op, const Object& args) -> std::optional<std::string> {
            // Only listeners outlive their first check, so a single read has no dependency to
            // record. A path that belongs to no room has none either.
            if (op != protocol::op::TreeListenValue && op != protocol::op::TreeListenChildAdded) {
                return std::nullopt;
            }
            const auto path = StringArgument(args, protocol::member::Path);
            const auto room = path ? RoomOfTreeRead(*path) : std::nullopt;
            if (!room) {
                return std::nullopt;
            }
            return std::string(model::paths::RoomCollection) + "/" + *room;
        });
}

}  // namespace valskarn::server::rules
