#pragma once
// A directory of its own under the system's temporary folder for one test: made fresh with a
// unique name, so that parallel runs, repeated runs and other checkouts on the same machine
// never share it, and removed with everything in it when the object goes.

#include <filesystem>
#include <string>

namespace valskarn::testing {

// Makes a new, empty directory named `label` and a unique suffix; throws when it cannot.
std::filesystem::path MakeScratchDir(const std::string& label);

class ScratchDir {
public:
    explicit ScratchDir(const std::string& label = "valskarn-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

}  // namespace valskarn::testing
