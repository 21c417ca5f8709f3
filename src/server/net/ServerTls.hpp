#pragma once
// The TLS context of the server's listening ports (the game connections and the voice relay's
// control connections): TLS 1.2 and later, with the operator's certificate chain and key.

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace valskarn::server::net {

// Throws std::runtime_error saying which file failed when either cannot be loaded.
boost::asio::ssl::context MakeServerTls(const std::string& certificateFile,
                                        const std::string& keyFile);

}  // namespace valskarn::server::net
