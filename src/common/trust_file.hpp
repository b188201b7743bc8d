#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ds {

/// The largest certificate file the trust is read from, and the most the files of one trust may
/// hold together. The system's bundle is about 200 KiB; a file past these is not a list of CAs.
inline constexpr std::size_t kMostTrustFileBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMostTrustBytes = std::size_t{64} << 20;

/// What a certificate file that does not exist (or may not be read) does to the trust.
enum class MissingTrustFile {
  Fails,        ///< a file the operator named
  AddsNothing,  ///< the system's own file, which a machine without CAs lacks
};

/// Appends to `pem` the contents of the certificate file `path`, which `source` named (a variable
/// such as "SSL_CERT_FILE", or "sslrootcert of the database URL"). Only a regular file of at most
/// kMostTrustFileBytes, and no more than makes `pem` pass kMostTrustBytes, is read, and it is
/// opened so that neither a pipe nor a device can hold the command up. Fails, with words that name
/// `source` and the path, when the file is anything else, or cannot be opened (unless `missing`
/// says it adds nothing then).
[[nodiscard]] Result<void> append_trust_file(std::string& pem, const std::string& path, std::string_view source,
                                             MissingTrustFile missing = MissingTrustFile::Fails);

/// Appends to `pem` the certificates of the hashed directories `directories` (as OpenSSL takes
/// them: "<8 hex digits>.<n>" files, several directories separated by ":"), which `source` named
/// (SSL_CERT_DIR), in name order, as append_trust_file reads each. A directory or an entry that
/// does not exist, or cannot be read, adds nothing, as with OpenSSL; an entry that is not a regular
/// file of bounded size fails, with words that name `source` and the entry.
[[nodiscard]] Result<void> append_trust_directories(std::string& pem, std::string_view directories,
                                                    std::string_view source);

}  // namespace ds
