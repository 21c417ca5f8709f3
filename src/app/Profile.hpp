#pragma once
// A player profile of the app on this machine: its own installation credential, preferences and
// embedded database, so that two copies of the app started with different profiles are two
// players. A running copy holds its profile's lock; a second process on the same profile is
// refused with a clear message instead of sharing it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace valskarn::app {

class ProfileInUseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Profile {
public:
    static constexpr std::string_view DefaultName = "default";

    // Profile names: 1 to 32 letters, digits, '-' or '_'.
    static bool IsValidName(std::string_view name);

    // Makes the profile's folders and takes its lock. The "default" profile keeps the folders
    // the app has always used: `dataRoot` itself and `configRoot`; any other lives under
    // "profiles/<name>" in both. Throws std::invalid_argument for a bad name and
    // ProfileInUseError when another process holds the profile.
    static Profile Open(std::string name, const std::filesystem::path& dataRoot,
                        const std::filesystem::path& configRoot);

    Profile(Profile&& other) noexcept;
    Profile& operator=(Profile&& other) noexcept;
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    ~Profile();

    const std::string& Name() const { return name_; }
    const std::filesystem::path& DataDir() const { return dataDir_; }
    std::filesystem::path PreferencesFile() const { return configDir_ / "preferences.json"; }
    std::filesystem::path DatabaseFile() const { return dataDir_ / "embedded.db"; }
    std::filesystem::path CredentialFile() const { return dataDir_ / "installation.credential"; }

private:
    Profile(std::string name, std::filesystem::path dataDir, std::filesystem::path configDir,
            int lockFd);

    std::string name_;
    std::filesystem::path dataDir_;
    std::filesystem::path configDir_;
    int lockFd_ = -1;
};

}  // namespace valskarn::app
