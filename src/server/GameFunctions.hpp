#pragma once
// The callable functions: generateRoomId, startGame, stopGame. Each checks its caller and the
// room, and either changes the room document in one atomic step or refuses with a message and
// changes nothing.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "core/Mutex.hpp"
#include "server/Documents.hpp"

namespace valskarn::server {

class GameFunctions {
public:
    // An id from generateRoomId is kept for `issuedIdLifetime`, or until its room is created;
    // in `shared` when given (several nodes), else in memory.
    GameFunctions(DocumentTable& documents, std::chrono::seconds issuedIdLifetime, WallClock now,
                  SharedRoomIds* shared = nullptr);

    // `callerUserId` is the signed-in user of the calling connection (empty: not signed in).
    Value Call(const std::string& name, const Object& arguments, const std::string& callerUserId);
    void SetCallAdmission(WriteAdmission admission);

    // True when `roomId` was issued to `userId` and has not expired. The id is forgotten then:
    // one issued id makes one room. Never calls into the document store, so the store's write
    // checks may call it.
    bool ClaimIssuedRoomId(const std::string& roomId, const std::string& userId);
    // Ids issued and neither claimed nor expired.
    std::size_t IssuedRoomIdCount();

    // Adds a function served beside the game's own (e.g. the voice relay's tokens). It gets
    // the arguments and the signed-in caller, and refuses by throwing a ServiceError.
    using Function = std::function<Value(const Object& arguments, const std::string& caller)>;
    void Register(std::string name, Function function);

private:
    struct Issued {
        std::string UserId;
        std::chrono::system_clock::time_point Expires;
    };

    Value GenerateRoomId(const std::string& caller, const Object& arguments);
    Value StartGame(const Object& arguments, const std::string& caller);
    Value StopGame(const Object& arguments, const std::string& caller);
    void ForgetExpiredLocked(std::chrono::system_clock::time_point now) REQUIRES(issuedMutex_);

    DocumentTable& documents_;
    std::chrono::seconds issuedIdLifetime_;
    SharedRoomIds* shared_;
    WallClock now_;
    WriteAdmission admission_;
    Mutex issuedMutex_;
    // Ids handed out but not yet used by the caller they were issued to, with their expiry
    // times in issue order (the lifetime is fixed, so that is also expiry order).
    std::unordered_map<std::string, Issued> issued_ GUARDED_BY(issuedMutex_);
    std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> expiries_
        GUARDED_BY(issuedMutex_);
    Mutex registeredMutex_;
    std::map<std::string, Function, std::less<>> registered_ GUARDED_BY(registeredMutex_);
};

}  // namespace valskarn::server
