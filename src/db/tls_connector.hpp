#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
/// libpq verifies servers against: OpenSSL's built-in default file, unless SSL_CERT_FILE or
/// SSL_CERT_DIR name the trust. The context built here makes no connection.
///
/// What the variables name is read here, once, as files of certificates only (append_trust_file:
/// regular files of bounded size, anything else refused with words naming the variable), and
/// libpq is handed a copy in memory, so that it never opens a pipe or a device put at those paths.
/// libpq reads a file only, so the certificates of SSL_CERT_DIR's hashed directories (as OpenSSL
/// takes them: "<subject hash>.<n>" files, the directories separated by ':') join those of
/// SSL_CERT_FILE, or of the default file, in that copy; a directory or entry that cannot be read
/// adds nothing, as with OpenSSL.
struct TlsConnector {
  /// The CA file handed to libpq as sslrootcert.
  std::string trust_file;
  /// Keeps `trust_file` readable while anything refers to it; set when the file was made here.
  std::shared_ptr<const void> trust_file_owner;

  /// Builds and checks the client context and resolves the trust file. Fails with OpenSSL's
  /// description when the context cannot be built, as append_trust_file and
  /// append_trust_directories do for what the variables name, or with the system's words when the
  /// copy cannot be made.
  [[nodiscard]] static Result<TlsConnector> create();
};

/// A file in memory holding `pem`, named so that libpq can open it ("/proc/self/fd/N"), and what
/// keeps it open: the file lives as long as that owner.
[[nodiscard]] Result<std::pair<std::string, std::shared_ptr<const void>>> trust_in_memory(std::string_view pem);

}  // namespace ds::db
