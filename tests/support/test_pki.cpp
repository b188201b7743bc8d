/*
 * Builds a two-level certificate chain with OpenSSL and writes it as PEM files. Keys and
 * certificates are made in memory first: the CA signs itself, then its key signs the server's
 * certificate. The files follow, and the hashed copy of the CA is made by reading the CA file
 * back, so that file has to be written before it. Each OpenSSL object is owned by a smart pointer,
 * so an exception from a failed step leaks nothing.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/c_handle.hpp"

namespace ds::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, CDeleter<&EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, CDeleter<&X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, CDeleter<&X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, CDeleter<&BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test PKI: {} failed", what));
}

// A new key on each call, so two runs never produce interchangeable certificates even under the
// same names.
KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// A certificate for `key` named `common_name`, signed by `issuer` (itself when null) with
// `issuer_key`, carrying the extensions given as (NID, value) in OpenSSL's configuration syntax.
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                         const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1, "ASN1_INTEGER_set");
  // Starting an hour in the past keeps a slightly slow clock from seeing the certificate as not
  // yet valid.
  check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 2L * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "X509_NAME_add_entry_by_txt");
  // When self-signed, the issuer is the certificate's own subject, so the common name must have
  // been added by now.
  check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "X509_set_issuer_name");
  X509V3_CTX context;
  // The context is where "hash" finds the subject's public key and "keyid:always" the issuer's key
  // identifier. The public key must therefore be set already, and the CA must carry a subject key
  // identifier.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // OpenSSL adds a copy, so the smart pointer still frees its own extension.
    check(X509_add_ext(x, extension.get(), -1) == 1, "X509_add_ext");
  }
  // Signing comes last because the signature covers all the fields above. Success returns the
  // signature's size, hence the test for more than zero.
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void write_certificate(const std::string& path, X509* cert) {
  BioPtr out(BIO_new_file(path.c_str(), "w"));
  check(out != nullptr && PEM_write_bio_X509(out.get(), cert) == 1, "writing a certificate");
}

}  // namespace

std::string add_hashed_certificate(const std::string& ca_file, const std::string& dir) {
  std::filesystem::create_directories(dir);
  BioPtr in(BIO_new_file(ca_file.c_str(), "r"));
  check(in != nullptr, "opening a certificate");
  const CertPtr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading a certificate");
  // The hash is padded to eight hex digits, so 0x1a2b gives "00001a2b.0". The suffix is fixed at
  // 0: a second certificate with the same subject name replaces the first.
  auto path = fmt::format("{}/{:08x}.0", dir, X509_subject_name_hash(cert.get()));
  write_certificate(path, cert.get());
  return path;
}

TestPki TestPki::create(const std::string& dir, const std::string& ca_name) {
  namespace fs = std::filesystem;
  TestPki pki;
  pki.ca_file = dir + "/ca.crt";
  pki.ca_dir = dir + "/ca-dir";
  pki.cert_file = dir + "/server.crt";
  pki.key_file = dir + "/server.key";
  // The file name depends on the CA's name, so a CA left from an earlier call under another name
  // would not be overwritten and would stay trusted.
  fs::remove_all(pki.ca_dir);
  fs::create_directories(pki.ca_dir);

  const auto ca_key = make_key();
  const auto ca = make_certificate(ca_key.get(), ca_name, nullptr, ca_key.get(), 1,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
  const auto server_key = make_key();
  const auto server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), 2,
                                       {{NID_basic_constraints, "critical,CA:FALSE"},
                                        {NID_key_usage, "critical,digitalSignature"},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                        {NID_authority_key_identifier, "keyid:always"}});

  write_certificate(pki.ca_file, ca.get());
  write_certificate(pki.cert_file, server.get());
  add_hashed_certificate(pki.ca_file, pki.ca_dir);
  BioPtr key_out(BIO_new_file(pki.key_file.c_str(), "w"));
  // No cipher is given, so the key is stored unencrypted and a server can load it without a
  // passphrase.
  check(key_out != nullptr &&
            PEM_write_bio_PrivateKey(key_out.get(), server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing the server key");
  return pki;
}

}  // namespace ds::testing
