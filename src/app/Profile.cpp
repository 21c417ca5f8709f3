/*
 * Opens a named player profile by turning the name into two folders and holding a lock for as long
 * as the Profile object lives. Open checks the name first, because the name becomes part of a
 * path, then makes the folders, then locks a file in the data folder. The lock's descriptor has
 * one owner at a time: moves hand it on, and the destructor closes it.
 */
#include "app/Profile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace valskarn::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t LongestName = 32;

// The permissions are set on every call, so a folder that already existed with wider access is
// narrowed to its owner too. Folders made above it keep the default access.
void MakePrivateDir(const fs::path& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

// Only ASCII letters pass, so an accented letter is refused, and so are dots and slashes: "../x"
// can never lead out of the "profiles" folder. Length is counted in bytes: 32 pass, 33 do not.
bool Profile::IsValidName(std::string_view name) {
    if (name.empty() || name.size() > LongestName) {
        return false;
    }
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

Profile Profile::Open(std::string name, const fs::path& dataRoot, const fs::path& configRoot) {
    if (!IsValidName(name)) {
        throw std::invalid_argument("Not a profile name: \"" + name +
                                    "\" (use 1 to 32 letters, digits, '-' or '_')");
    }
    // With a data root of /d, "default" gives /d itself and "bob" gives /d/profiles/bob.
    const bool standard = name == DefaultName;
    fs::path dataDir = standard ? dataRoot : dataRoot / "profiles" / name;
    fs::path configDir = standard ? configRoot : configRoot / "profiles" / name;
    MakePrivateDir(dataDir);
    fs::create_directories(configDir);

    const fs::path lockFile = dataDir / "profile.lock";
    // O_CLOEXEC keeps the descriptor out of programs started by this process; an inherited copy
    // would hold the lock after the profile is closed.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot open the profile lock " + lockFile.string());
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock, not the file's
    // presence, marks the profile as in use, so a file left by a crash blocks nobody: the system
    // drops the lock when the process ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            throw ProfileInUseError("The profile \"" + name +
                                    "\" is in use by another copy of Valskarn on this machine. "
                                    "Start this copy with --profile and another name.");
        }
        throw std::system_error(error, std::generic_category(),
                                "Cannot lock the profile " + lockFile.string());
    }
    return Profile(std::move(name), std::move(dataDir), std::move(configDir), fd);
}

Profile::Profile(std::string name, fs::path dataDir, fs::path configDir, int lockFd)
    : name_(std::move(name)),
      dataDir_(std::move(dataDir)),
      configDir_(std::move(configDir)),
      lockFd_(lockFd) {}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Profile::Profile(Profile&& other) noexcept
    : name_(std::move(other.name_)),
      dataDir_(std::move(other.dataDir_)),
      configDir_(std::move(other.configDir_)),
      lockFd_(std::exchange(other.lockFd_, -1)) {}

Profile& Profile::operator=(Profile&& other) noexcept {
    // Without this test a self-assignment would close the profile's own lock. Otherwise the old
    // lock is released before the other profile's is taken over.
    if (this != &other) {
        if (lockFd_ >= 0) {
            ::close(lockFd_);
        }
        name_ = std::move(other.name_);
        dataDir_ = std::move(other.dataDir_);
        configDir_ = std::move(other.configDir_);
        lockFd_ = std::exchange(other.lockFd_, -1);
    }
    return *this;
}

Profile::~Profile() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // releases the lock
    }
}

}  // namespace valskarn::app
