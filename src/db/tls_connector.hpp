#pragma once

#include <memory>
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
/// connection.
///
/// libpq reads a file only, so when SSL_CERT_DIR names directories of hashed certificates (as
/// OpenSSL takes them: "<subject hash>.<n>" files, the directories separated by ':'), their
/// certificates and the file's are copied into one file in memory, which libpq is then handed;
/// a directory or file that cannot be read adds nothing, as with OpenSSL.
struct TlsConnector {
  /// The CA file handed to libpq as sslrootcert.
  std::string trust_file;
  /// Keeps `trust_file` readable while anything refers to it; set when the file was made here.
  std::shared_ptr<const void> trust_file_owner;

  /// Builds and checks the client context and resolves the trust file. Fails with OpenSSL's
  /// description when the context cannot be built, or with the system's when the file that joins
  /// SSL_CERT_DIR to the CA file cannot be made.
  [[nodiscard]] static Result<TlsConnector> create();
};

}  // namespace ds::db
