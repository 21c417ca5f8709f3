#pragma once
// Figures and limits of processes, for the programs that measure a server they started.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace valskarn::launch {

// The resident set (VmRSS) and its peak (VmHWM) of a process in kB, from /proc; none when it
// cannot be read (the process is gone, or this is not Linux).
std::optional<std::int64_t> ResidentKb(pid_t pid);
std::optional<std::int64_t> PeakResidentKb(pid_t pid);

// Raises this process's open-file limit to its hard limit (many clients hold many sockets).
void RaiseOpenFileLimit();

}  // namespace valskarn::launch
