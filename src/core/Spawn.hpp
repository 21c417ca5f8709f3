#pragma once
// Starting a helper program (a valskarn-server for the bot, the load run and the tests).

#include <sys/types.h>

#include <string>
#include <vector>

namespace valskarn {

struct SpawnOptions {
    // Where the child's standard error (and output) go; -1 leaves them as they are.
    int StderrFd = -1;
    int StdoutFd = -1;
    // The child gets SIGTERM when this process dies, so it never outlives it.
    bool EndWithParent = false;
};

// Forks and runs args[0] with `args`. The child starts with no signal blocked or ignored (so
// that it hears SIGTERM) and with none of this process's descriptors beyond 0 to 2 (an inherited
// socket would keep a connection open inside it). Throws when the fork fails; an exec failure
// ends the child with status 127.
pid_t SpawnProcess(std::vector<std::string> args, const SpawnOptions& options = {});

}  // namespace valskarn
