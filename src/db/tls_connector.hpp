#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ds::db {

/// The cipher list of the command's TLS client context.
inline constexpr std::string_view kTlsCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

/// The TLS side of the pool's connections.
///
/// libpq 15 builds its own OpenSSL context for every connection and takes no context from the
/// program, so this type does two things: it builds the command's client context once (general
/// client method, SSL 3.0 and compression off, the cipher list above, peer verification) so that a
/// broken TLS setup stops the command at start-up, and it names the trust store, the CA file that
/// libpq verifies servers against: SSL_CERT_FILE when set, otherwise OpenSSL's built-in default
/// file. The file is read by libpq, per TLS connection, not here: the context built here makes no
/// connection. libpq reads only a file, so certificates that exist only in SSL_CERT_DIR (or the
/// default directory) are not trusted.
struct TlsConnector {
  /// The CA file handed to libpq as sslrootcert.
  std::string trust_file;
  /// SSL_CERT_DIR was set; libpq cannot use it.
  bool cert_dir_ignored = false;

  /// Builds and checks the client context and resolves the trust file. Fails with OpenSSL's
  /// description when the context cannot be built.
  [[nodiscard]] static Result<TlsConnector> create();
};

}  // namespace ds::db
