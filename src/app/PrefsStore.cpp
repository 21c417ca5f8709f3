/*
 * Holds the preferences as a map in memory, filled from the file once by the constructor and
 * written back whole by Save. The getters and setters work on the map under one mutex; the setters
 * reach the disk only through Save, which SetAndSave calls itself and whose failure it undoes.
 * Save turns the map into JSON, writes and flushes a temporary file, then renames it over the
 * target. Serialise and Load take no lock: the first relies on Save holding it, the second runs
 * inside the constructor.
 */
#include "app/PrefsStore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/json.hpp>

namespace valskarn::app {

namespace json = boost::json;

namespace {

std::int64_t IntDefault(std::string_view) {
    return 0;
}  // every integer key of ours defaults to 0

// Call it directly after the failing system call, because a later call may overwrite errno.
[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Closes the descriptor on every path out of Save.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Loops because write may accept fewer bytes than it was given: if 60 of 100 bytes are taken, the
// view shrinks to the last 40 and the next pass offers those. A call interrupted by a signal
// before writing anything is repeated with the same bytes; other errors throw.
void WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("Could not write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void SyncDirectory(const std::filesystem::path& dir) {
    FileDescriptor handle{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (handle.fd >= 0) {
        ::fsync(handle.fd);  // makes the rename itself durable; best effort where unsupported
    }
}

}  // namespace

PrefsStore::PrefsStore(std::filesystem::path file, LogManager* log) : file_(std::move(file)) {
    Load(log);
}

// With XDG_CONFIG_HOME=/cfg the result is /cfg/valskarn/preferences.json. A relative value such as
// "cfg" is passed over in favour of HOME, and when HOME is unset or empty the folder for temporary
// files serves as the base.
std::filesystem::path PrefsStore::DefaultFile() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "valskarn" / "preferences.json";
}

std::shared_ptr<PrefsStore> PrefsStore::Instance(DeviceContext& device) {
    return device.GetOrCreate<PrefsStore>(
        [&] { return std::make_shared<PrefsStore>(DefaultFile(), &device.Log()); });
}

// All or nothing: either every entry of the file is taken or the store starts empty. A missing
// file is normal and logs nothing, while an empty one fails to parse and goes the way of a broken
// file.
void PrefsStore::Load(LogManager* log) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        return;  // no preferences yet
    }
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    try {
        json::value document = json::parse(text.str());
        for (const auto& [key, value] : document.as_object()) {
            if (value.is_string()) {
                values_.emplace(std::string(key), std::string(value.as_string()));
            } else if (value.is_int64()) {
                // Only numbers parsed as signed 64-bit integers pass: 5 is kept, but 5.0, true,
                // null or a nested object rejects the whole file.
                values_.emplace(std::string(key), value.as_int64());
            } else {
                throw std::runtime_error("the value of \"" + std::string(key) +
                                         "\" is neither a string nor an integer");
            }
        }
    } catch (const std::exception& e) {
        // Entries before the bad one are already in the map, so they are dropped too.
        values_.clear();
        std::filesystem::path aside = file_;
        aside += ".broken";
        std::error_code ignored;
        // The error_code overload keeps a failed rename from throwing out of the constructor.
        std::filesystem::rename(file_, aside, ignored);
        if (log != nullptr) {
            log->LogError("The preferences in " + file_.string() +
                          " could not be read and were moved to " + aside.string() + ": " +
                          e.what());
        }
    }
}

bool PrefsStore::HasKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

std::string PrefsStore::GetString(std::string_view key) const {
    return GetString(key, "");
}

// The fallback covers a missing key only; a key that holds an integer throws, whatever fallback is
// given.
std::string PrefsStore::GetString(std::string_view key, std::string_view fallback) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return std::string(fallback);
    }
    if (const auto* text = std::get_if<std::string>(&found->second)) {
        return *text;
    }
    throw std::runtime_error("The preference \"" + std::string(key) + "\" is not a string");
}

std::int64_t PrefsStore::GetInt(std::string_view key) const {
    return GetInt(key, IntDefault(key));
}

std::int64_t PrefsStore::GetInt(std::string_view key, std::int64_t fallback) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return fallback;
    }
    if (const auto* number = std::get_if<std::int64_t>(&found->second)) {
        return *number;
    }
    throw std::runtime_error("The preference \"" + std::string(key) + "\" is not an integer");
}

void PrefsStore::SetString(std::string_view key, std::string value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void PrefsStore::SetInt(std::string_view key, std::int64_t value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), value);
}

void PrefsStore::DeleteKey(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(key); found != values_.end()) {
        values_.erase(found);
    }
}

// Remembers the old value, stores the new one, then saves. If "musicOff" held 0 and saving 1
// fails, it reads 0 again; if the key was absent, `before` is empty and the key is erased. The
// value is visible to other readers while the save runs.
void PrefsStore::SetAndSave(std::string_view key, Value value) {
    std::optional<Value> before;
    {
        // This lock must end before Save, which takes the same non-recursive mutex; holding it
        // across the call would deadlock.
        std::lock_guard lock(mutex_);
        if (auto found = values_.find(key); found != values_.end()) {
            before = found->second;
        }
        values_.insert_or_assign(std::string(key), std::move(value));
    }
    try {
        Save();
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (before) {
            values_.insert_or_assign(std::string(key), std::move(*before));
        } else if (auto found = values_.find(key); found != values_.end()) {
            values_.erase(found);
        }
        throw;
    }
}

void PrefsStore::SetStringAndSave(std::string_view key, std::string value) {
    SetAndSave(key, std::move(value));
}

void PrefsStore::SetIntAndSave(std::string_view key, std::int64_t value) {
    SetAndSave(key, value);
}

// The caller must hold the mutex, since this walks the map without locking it.
std::string PrefsStore::Serialise() const {
    json::object document;
    for (const auto& [key, value] : values_) {
        std::visit([&document, &key = key](const auto& v) { document[key] = v; }, value);
    }
    return json::serialize(document);
}

// The mutex is held until the disk work is done, so readers and setters wait and two saves cannot
// share the temporary file.
void PrefsStore::Save() {
    std::lock_guard lock(mutex_);
    std::string contents = Serialise();
    std::filesystem::path dir = file_.parent_path();
    if (!dir.empty()) {
        std::filesystem::create_directories(dir);
    }
    // The temporary file sits in the target's folder because a rename cannot cross file systems.
    std::filesystem::path temp = file_;
    temp += ".saving";
    try {
        // O_TRUNC discards what an interrupted save may have left behind, and 0600 limits a newly
        // created file to its owner.
        FileDescriptor out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        if (out.fd < 0) {
            ThrowErrno("Could not create", temp);
        }
        WriteAll(out.fd, contents, temp);
        // The flush must come before the rename; otherwise a crash could leave the new name
        // pointing at contents that never reached the disk.
        if (::fsync(out.fd) != 0) {
            ThrowErrno("Could not flush", temp);
        }
        ReplaceFile(temp, file_);
    } catch (...) {
        // An error while removing the temporary file is ignored so that the original exception is
        // the one passed on.
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw;
    }
    SyncDirectory(dir.empty() ? std::filesystem::path(".") : dir);
}

void PrefsStore::ReplaceFile(const std::filesystem::path& written,
                             const std::filesystem::path& target) {
    if (::rename(written.c_str(), target.c_str()) != 0) {
        ThrowErrno("Could not replace", target);
    }
}

}  // namespace valskarn::app
