#include "db/tls_connector.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/c_handle.hpp"

namespace ds::db {
namespace {

using SslContextPtr = std::unique_ptr<SSL_CTX, CDeleter<&SSL_CTX_free>>;

std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  return text;
}

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Result<TlsConnector> TlsConnector::create() {
  ERR_clear_error();
  SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return fail(openssl_error("cannot create the TLS client context"));
  SSL_CTX_set_options(context.get(), SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  const std::string ciphers(kTlsCipherList);
  if (SSL_CTX_set_cipher_list(context.get(), ciphers.c_str()) != 1) {
    return fail(openssl_error("cannot set the cipher list"));
  }
  // The trust store is not loaded here: this context only proves the settings are accepted, and
  // reading the system bundle (about 140 certificates) took 25-35 ms of every run's start-up, TLS
  // or not. libpq loads the same file, named below, for each TLS connection it makes.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

  TlsConnector connector;
  const char* file = non_empty_env(X509_get_default_cert_file_env());
  connector.trust_file = file != nullptr ? file : X509_get_default_cert_file();
  connector.cert_dir_ignored = non_empty_env(X509_get_default_cert_dir_env()) != nullptr;
  return connector;
}

}  // namespace ds::db
