#include "tools/admin/AdminClient.hpp"

#include "model/FieldPaths.hpp"
#include "platform/client/ws/WebSocketTransport.hpp"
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
        Call(protocol::OperatorSignIn{credential});
    } catch (const protocol::ServiceError& refused) {
        if (refused.Code() == protocol::ErrorCode::Unauthenticated) {
            throw CredentialRefused("The server refused the operators' credential");
        }
        throw;
    }
}

AdminClient::~AdminClient() {
    // The connection goes down first, while the I/O thread it was built on still runs.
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
    const auto result = Call(protocol::GetValue{path});
    return protocol::ValueResult::Decode(protocol::AsMap(result, "A tree read's result")).Data;
}

void AdminClient::Set(const std::string& path, Value value) {
    Call(protocol::SetValue{path, std::move(value)});
}

void AdminClient::Update(const std::string& path, Object children) {
    Call(protocol::UpdateChildren{path, std::move(children)});
}

void AdminClient::Remove(const std::string& path) {
    Call(protocol::RemoveValue{path});
}

std::optional<Object> AdminClient::Room(const std::string& roomId) {
    const auto result =
        Call(protocol::GetDocument{std::string(model::paths::RoomCollection), roomId});
    auto snapshot = protocol::Snapshot::Decode(protocol::AsMap(result, "A document read's result"));
    if (!snapshot.Exists) {
        return std::nullopt;
    }
    return std::move(snapshot.Data);
}

protocol::PushSendResult AdminClient::SendPush(const std::string& title, const std::string& body,
                                               const std::optional<std::string>& to) {
    const auto result = Call(protocol::PushSend{title, body, to});
    return protocol::PushSendResult::Decode(protocol::AsMap(result, "A notification's result"));
}

bool AdminClient::DeleteRoom(const std::string& roomId) {
    const auto result = Call(protocol::RoomDelete{roomId});
    return protocol::RoomDeleteResult::Decode(protocol::AsMap(result, "A room removal's result"))
        .Removed;
}

protocol::BackupResult AdminClient::Backup(const std::string& file) {
    const auto result = Call(protocol::Backup{file});
    return protocol::BackupResult::Decode(protocol::AsMap(result, "A backup's result"));
}

void AdminClient::Ban(const std::string& userId, bool banned) {
    Call(protocol::BanUser{userId, banned});
}

}  // namespace valskarn::admin
