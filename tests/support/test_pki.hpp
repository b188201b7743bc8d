#pragma once
// Certificates for tests of TLS: a private CA of the test's own and a server certificate it signed.
#include <string>

namespace ds::testing {

/// A throwaway CA and a server certificate it issued for "localhost" and 127.0.0.1, valid for two
/// days, written as PEM files into a directory. The CA is in no system trust store.
struct TestPki {
  /// The CA's certificate: what a client must be told to trust.
  std::string ca_file;
  /// A directory holding only the CA's certificate, under the subject-hash name OpenSSL looks
  /// certificates up by (as SSL_CERT_DIR and `openssl rehash` expect).
  std::string ca_dir;
  /// The server's certificate and its private key (EC P-256).
  std::string cert_file;
  std::string key_file;

  /// Makes the CA and the server certificate in `dir` (created if missing; files in it are
  /// replaced). `ca_name` is the CA's common name. Throws std::runtime_error when OpenSSL fails.
  static TestPki create(const std::string& dir, const std::string& ca_name = "data-service test CA");
};

/// Copies the CA certificate in `ca_file` into `dir` (created if missing) under the subject-hash
/// name OpenSSL looks it up by, as `openssl rehash` would; returns the copy's path.
std::string add_hashed_certificate(const std::string& ca_file, const std::string& dir);

}  // namespace ds::testing
