#include "db/tls_connector.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/c_handle.hpp"
#include "common/trust_file.hpp"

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

// Closes the file that holds the joined trust when the last settings that name it are gone.
struct TrustFile {
  int fd = -1;
  TrustFile() = default;
  TrustFile(const TrustFile&) = delete;
  TrustFile& operator=(const TrustFile&) = delete;
  ~TrustFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::pair<std::string, std::shared_ptr<const void>>> trust_in_memory(std::string_view pem) {
  auto owner = std::make_shared<TrustFile>();
  owner->fd = ::memfd_create("data-service-trust", MFD_CLOEXEC);
  if (owner->fd < 0) return fail(fmt::format("cannot make the trust file: {}", std::strerror(errno)));
  for (std::size_t written = 0; written < pem.size();) {
    const auto n = ::write(owner->fd, pem.data() + written, pem.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot make the trust file: {}", std::strerror(errno)));
    written += static_cast<std::size_t>(n);
  }
  return std::pair{fmt::format("/proc/self/fd/{}", owner->fd), std::shared_ptr<const void>(std::move(owner))};
}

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
  const char* directories = non_empty_env(X509_get_default_cert_dir_env());
  connector.trust_file = X509_get_default_cert_file();
  if (file == nullptr && directories == nullptr) return connector;
  // The files the operator named are read here, once, as files of certificates only, and libpq
  // is handed a copy: what is at those paths later (a pipe, a device) is never opened.
  std::string pem;
  if (file != nullptr) {
    if (auto read = append_trust_file(pem, file, X509_get_default_cert_file_env()); !read)
      return tl::unexpected(read.error());
  } else if (auto read =
                 append_trust_file(pem, connector.trust_file, "the system's CA file", MissingTrustFile::AddsNothing);
             !read) {
    return tl::unexpected(read.error());
  }
  if (directories != nullptr) {
    if (auto read = append_trust_directories(pem, directories, X509_get_default_cert_dir_env()); !read) {
      return tl::unexpected(read.error());
    }
  }
  auto copy = trust_in_memory(pem);
  if (!copy) return tl::unexpected(std::move(copy.error()));
  std::tie(connector.trust_file, connector.trust_file_owner) = std::move(*copy);
  return connector;
}

}  // namespace ds::db
