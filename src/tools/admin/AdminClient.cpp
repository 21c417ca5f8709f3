#include "tools/admin/AdminClient.hpp"

#include "platform/client/ws/WebSocketTransport.hpp"
#include "protocol/Names.hpp"
#include "protocol/ServiceError.hpp"

namespace valskarn::admin {

using platform::Object;
using platform::Value;

AdminClient::AdminClient(const AdminConnectOptions& options, const std::string& credential)
    : timeout_(options.Timeout), io_(std::make_shared<platform::client::IoThread>()) {
    platform::client::WebSocketOptions socket;
    socket.CaFile = options.CaFile;
    socket.ConnectTimeout = options.Timeout;
    connection_ = std::make_shared<platform::client::Connection>(
        platform::client::MakeWebSocketConnector(options.Url, socket), io_,
        std::make_shared<platform::client::SessionToken>());
    connection_->Connect();
    try {
        Call(protocol::op::OperatorSignIn, Object{{"credential", credential}});
    } catch (const protocol::ServiceError& refused) {
        if (refused.Code() == protocol::ErrorCode::Unauthenticated) {
            throw CredentialRefused("The server refused the operators' credential");
        }
        throw;
    }
}

AdminClient::~AdminClient() {
    connection_->Shutdown();
    io_->Stop();
}

Value AdminClient::Call(std::string_view op, Object args) {
    auto answer = connection_->Request(std::string(op), std::move(args));
    if (!answer.WaitFor(timeout_)) {
        throw protocol::ServiceError(
            protocol::ErrorCode::Unavailable,
            "The server did not answer within " + std::to_string(timeout_.count()) + " seconds");
    }
    return answer.Result();
}

Value AdminClient::Get(const std::string& path) {
    const auto result = Call(protocol::op::TreeGet, Object{{"path", path}});
    const auto* value = result.is_object() ? result.get_object().if_contains("value") : nullptr;
    return value ? *value : Value(nullptr);
}

void AdminClient::Set(const std::string& path, Value value) {
    Call(protocol::op::TreeSet, Object{{"path", path}, {"value", std::move(value)}});
}

void AdminClient::Update(const std::string& path, Object children) {
    Call(protocol::op::TreeUpdate, Object{{"path", path}, {"children", std::move(children)}});
}

void AdminClient::Remove(const std::string& path) {
    Call(protocol::op::TreeRemove, Object{{"path", path}});
}

std::optional<Object> AdminClient::Room(const std::string& roomId) {
    const auto snapshot =
        Call(protocol::op::DocGet, Object{{"collection", "room"}, {"id", roomId}});
    if (!snapshot.is_object()) {
        return std::nullopt;
    }
    const auto& fields = snapshot.get_object();
    const auto* exists = fields.if_contains("exists");
    const auto* data = fields.if_contains("data");
    if (!exists || !exists->is_bool() || !exists->get_bool() || !data || !data->is_object()) {
        return std::nullopt;
    }
    return data->get_object();
}

Object AdminClient::SendPush(const std::string& title, const std::string& body,
                             const std::optional<std::string>& to) {
    Object args{{"title", title}, {"body", body}};
    if (to) {
        args["to"] = *to;
    }
    const auto result = Call(protocol::op::PushSend, std::move(args));
    return result.is_object() ? result.get_object() : Object();
}

}  // namespace valskarn::admin
