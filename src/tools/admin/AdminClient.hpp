#pragma once
// valskarn-admin's connection to valskarn-server: one WebSocket signed in with an operators'
// credential, and the reads and writes the operators' tool makes over it.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Values.hpp"
#include "platform/client/Connection.hpp"
#include "protocol/Messages.hpp"

namespace valskarn::admin {

// The server refused the operators' credential at sign-in. Other failures are the protocol's
// ServiceError: a refusal carries the server's code, and a server that cannot be reached or
// does not answer in time is Unavailable.
class CredentialRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
struct AdminConnectOptions {
    std::string Url = "ws://127.0.0.1:7350/";
    std::string CaFile;
    std::chrono::seconds Timeout{10};
};

class AdminClient {
public:
    // Connects and presents `credential`; throws CredentialRefused or a ServiceError.
    AdminClient(const AdminConnectOptions& options, const std::string& credential);
    ~AdminClient();
    AdminClient(const AdminClient&) = delete;
    AdminClient& operator=(const AdminClient&) = delete;

    platform::Value Get(const std::string& path);
    void Set(const std::string& path, platform::Value value);
    void Update(const std::string& path, platform::Object children);
    void Remove(const std::string& path);
    // The room document as the operator's connection may see it, or none.
    std::optional<platform::Object> Room(const std::string& roomId);
    // A consistent copy of the server's database in `file` on the server's machine.
    protocol::BackupResult Backup(const std::string& file);
    // Bans a user id, or lifts its ban.
    void Ban(const std::string& userId, bool banned);
    // Removes a room with its chat and presence; false when there was none of it.
    bool DeleteRoom(const std::string& roomId);
    protocol::PushSendResult SendPush(const std::string& title, const std::string& body,
                                      const std::optional<std::string>& to);

private:
    // Sends one protocol message; its result as the server gave it.
    template <class Message>
    platform::Value Call(const Message& message) {
        return Call(Message::Op, message.Encode());
    }
    platform::Value Call(std::string_view op, platform::Object args);

    std::chrono::seconds timeout_;
    std::shared_ptr<platform::client::IoThread> io_;
    std::shared_ptr<platform::client::Connection> connection_;
};

}  // namespace valskarn::admin
