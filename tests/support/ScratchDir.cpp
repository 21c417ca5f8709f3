/*
 * Makes directories with mkdtemp, which chooses the unique name and creates the folder in one
 * step, and removes a ScratchDir's folder when the object is destroyed.
 */
#include "support/ScratchDir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace valskarn::testing {

std::filesystem::path MakeScratchDir(const std::string& label) {
    std::string pattern = (std::filesystem::temp_directory_path() / (label + "-XXXXXX")).string();
    // Replaces the X's inside pattern itself, so pattern is the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make a temporary directory like " + pattern);
    }
    return pattern;
}

ScratchDir::ScratchDir(const std::string& label) : path_(MakeScratchDir(label)) {}

ScratchDir::~ScratchDir() {
    std::error_code ignored;  // a destructor has nobody to report to; the folder is temporary
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace valskarn::testing
