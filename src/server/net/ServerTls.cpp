/*
 * Builds the TLS context for the server side of a handshake, ruling out old protocol versions
 * before it loads the certificate chain and the private key from their files.
 */
#include "server/net/ServerTls.hpp"

#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace valskarn::server::net {

boost::asio::ssl::context MakeServerTls(const std::string& certificateFile,
                                        const std::string& keyFile) {
    namespace ssl = boost::asio::ssl;
    ssl::context context(ssl::context::tls_server);
    // The tls_server method negotiates the version, so each one below TLS 1.2 is switched off
    // here.
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use);
    try {
        context.use_certificate_chain_file(certificateFile);
        context.use_private_key_file(keyFile, ssl::context::pem);
    } catch (const boost::system::system_error& error) {
        // One handler covers both loads, so the message carries both paths.
        throw std::runtime_error("The TLS certificate or key cannot be loaded (" + certificateFile +
                                 ", " + keyFile + "): " + error.what());
    }
    return context;
}

}  // namespace valskarn::server::net
