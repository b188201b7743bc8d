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

// The names OpenSSL looks certificates up by in a hashed directory: eight hex digits, a dot and a
// number ("<hash>.r<n>" files are revocation lists, not certificates).
bool is_hashed_certificate_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 8 || dot + 1 == name.size()) return false;
  const auto hex = name.substr(0, 8);
  const auto number = name.substr(9);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool append_file(std::string& out, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out.push_back('\n');
  return true;
}

// The CA file's certificates and those of every hashed directory, in one file in memory that
// stays open (and so readable under /proc/self/fd) while its owner lives.
Result<std::pair<std::string, std::shared_ptr<const void>>> join_trust(const std::string& file,
                                                                       std::string_view directories) {
  std::string pem;
  append_file(pem, file);
  for (std::string_view rest = directories; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (is_hashed_certificate_name(entry.path().filename().string())) names.push_back(entry.path());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) append_file(pem, name);
  }
  auto owner = std::make_shared<TrustFile>();
  owner->fd = ::memfd_create("data-service-trust", MFD_CLOEXEC);
  if (owner->fd < 0) return fail(fmt::format("cannot make the trust file for SSL_CERT_DIR: {}", std::strerror(errno)));
  for (std::size_t written = 0; written < pem.size();) {
    const auto n = ::write(owner->fd, pem.data() + written, pem.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot make the trust file for SSL_CERT_DIR: {}", std::strerror(errno)));
    written += static_cast<std::size_t>(n);
  }
  return std::pair{fmt::format("/proc/self/fd/{}", owner->fd), std::shared_ptr<const void>(std::move(owner))};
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
  if (const char* directories = non_empty_env(X509_get_default_cert_dir_env())) {
    auto joined = join_trust(connector.trust_file, directories);
    if (!joined) return tl::unexpected(std::move(joined.error()));
    std::tie(connector.trust_file, connector.trust_file_owner) = std::move(*joined);
  }
  return connector;
}

}  // namespace ds::db
