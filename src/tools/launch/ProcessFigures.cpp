/*
 * Reads one memory figure from a process's /proc status text and lifts this process's soft
 * descriptor limit. A missing figure comes back as none, not as an error.
 */
#include "tools/launch/ProcessFigures.hpp"

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <string_view>

namespace valskarn::launch {

namespace {

// A "Name:   1234 kB" line of /proc/PID/status.
std::optional<std::int64_t> StatusKb(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow directly, so a longer field name that begins the same does not
        // match.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            // stoll skips the padding and stops at the unit: "   1234 kB" gives 1234.
            return std::stoll(line.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> ResidentKb(pid_t pid) {
    return StatusKb(pid, "VmRSS");
}

std::optional<std::int64_t> PeakResidentKb(pid_t pid) {
    return StatusKb(pid, "VmHWM");
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace valskarn::launch
