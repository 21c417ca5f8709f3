#pragma once
// The device's preferences: string and integer values by key, kept in one JSON file in the
// user's configuration folder. Changes stay in memory until Save, which replaces the file
// atomically: after a crash the file holds either the previous or the new preferences, whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/DeviceContext.hpp"

namespace valskarn::app {

// The keys the game uses, with the values a missing key reads as.
namespace PrefKeys {
inline constexpr std::string_view SelectedLocale = "selected-locale";  // string, ""
inline constexpr std::string_view PlayerName = "playerName";           // string, ""
inline constexpr std::string_view MusicOff = "musicOff";               // 0/1, 0
inline constexpr std::string_view NewUserWelcome = "newUserWelcome";   // 0/1, 0
inline constexpr std::string_view NewUser = "newUser";                 // 0/1, 0
// The room whose table this device last opened, offered on the home screen while its game runs.
inline constexpr std::string_view LastRoom = "lastRoom";  // string, ""
}  // namespace PrefKeys

class PrefsStore {
public:
    // Reads `file` when it exists. A file that cannot be parsed is moved aside (".broken") and
    // reported on `log`, so that one bad file never keeps the app from starting.
    explicit PrefsStore(std::filesystem::path file, LogManager* log = nullptr);
    virtual ~PrefsStore() = default;
    PrefsStore(const PrefsStore&) = delete;
    PrefsStore& operator=(const PrefsStore&) = delete;

    // $XDG_CONFIG_HOME/valskarn/preferences.json, or ~/.config/valskarn/preferences.json.
    static std::filesystem::path DefaultFile();
    // The device's store; made on first use on the default file.
    static std::shared_ptr<PrefsStore> Instance(DeviceContext& device);
    static std::shared_ptr<PrefsStore> Instance() { return Instance(DeviceContext::Current()); }

    const std::filesystem::path& File() const { return file_; }

    bool HasKey(std::string_view key) const;
    // A missing key reads as the key's default (empty or 0 for keys the game does not use).
    // A key holding the other type throws std::runtime_error.
    std::string GetString(std::string_view key) const;
    std::string GetString(std::string_view key, std::string_view fallback) const;
    std::int64_t GetInt(std::string_view key) const;
    std::int64_t GetInt(std::string_view key, std::int64_t fallback) const;

    void SetString(std::string_view key, std::string value);
    void SetInt(std::string_view key, std::int64_t value);
    void DeleteKey(std::string_view key);
    // Sets the value and saves at once. When the save fails the key gets back what it held
    // before (or goes again), and the error is passed on: a failed choice changes nothing.
    void SetStringAndSave(std::string_view key, std::string value);
    void SetIntAndSave(std::string_view key, std::int64_t value);

    // Writes every value to the file: a temporary file beside it, flushed to the disk, then
    // renamed over it. Throws std::system_error when the file cannot be written; the previous
    // file is then untouched.
    void Save();

protected:
    // The commit step of Save; a test replaces it to stand for a crash before the rename.
    virtual void ReplaceFile(const std::filesystem::path& written,
                             const std::filesystem::path& target);

private:
    using Value = std::variant<std::string, std::int64_t>;
    void Load(LogManager* log);
    void SetAndSave(std::string_view key, Value value);
    std::string Serialise() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace valskarn::app
