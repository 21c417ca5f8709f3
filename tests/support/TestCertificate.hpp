/*
 * Runs openssl to write a key and a self-signed certificate into a new directory, keeps their
 * paths in Cert and Key, and removes the directory when the object is destroyed.
 */
#pragma once
// A self-signed certificate for "localhost" only, made fresh for the run with openssl, for
// tests of the TLS paths.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace valskarn::testing {

struct TestCertificate {
    TestCertificate() {
        // The process id separates parallel test runs, the object's address separates certificates
        // alive in the same process.
        const auto dir = std::filesystem::temp_directory_path() /
                         ("valskarn-tls-" + std::to_string(::getpid()) + "-" +
                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        Cert = (dir / "cert.pem").string();
        Key = (dir / "key.pem").string();
        // The -nodes option leaves the key without a passphrase, so nothing prompts for one. The
        // alternative name is there because TLS clients match the host against it, not only
        // against the common name.
        const auto command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost -keyout " +
            Key + " -out " + Cert + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("openssl could not make a test certificate");
        }
    }
    ~TestCertificate() { std::filesystem::remove_all(std::filesystem::path(Cert).parent_path()); }
    // A copy would share the directory, and the first one destroyed would remove the other's
    // files.
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    std::string Cert;
    std::string Key;
};

}  // namespace valskarn::testing
