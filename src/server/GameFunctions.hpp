#pragma once
// The callable functions: generateRoomId, startGame, stopGame. Each checks its caller and the
// room, and either changes the room document in one atomic step or refuses with a message and
// changes nothing.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "server/Documents.hpp"

namespace valskarn::server {

class GameFunctions {
public:
    explicit GameFunctions(DocumentTable& documents);

    // `callerUserId` is the signed-in user of the calling connection (empty: not signed in).
    Value Call(const std::string& name, const Object& arguments, const std::string& callerUserId);

    // Adds a function served beside the game's own (e.g. the voice relay's tokens). It gets
    // the arguments and the signed-in caller, and refuses by throwing a RequestError.
    using Function = std::function<Value(const Object& arguments, const std::string& caller)>;
    void Register(std::string name, Function function);

private:
    Value GenerateRoomId(const Object& arguments);
    Value StartGame(const Object& arguments, const std::string& caller);
    Value StopGame(const Object& arguments, const std::string& caller);

    DocumentTable& documents_;
    std::mutex issuedMutex_;
    // Ids handed out but perhaps not yet written by their room's creator.
    std::unordered_set<std::string> issued_;
    std::mutex registeredMutex_;
    std::map<std::string, Function, std::less<>> registered_;
};

}  // namespace valskarn::server
