#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "db/pg_pool.hpp"
#include "db/pg_test_support.hpp"
#include "support/test_pki.hpp"

namespace ds::db {
namespace {

using ::testing::HasSubstr;
using testing::TestUrl;

// The fixture's second server has TLS with a certificate for localhost and 127.0.0.1 issued by a
// throwaway CA; the first has no TLS at all.
class PgTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_url_ = testing::database_url();
    const auto dir = testing::tls_cluster_dir();
    tls_url_ = dir.empty() ? "" : testing::read_file(dir + "/url");
    while (!tls_url_.empty() && tls_url_.back() == '\n') tls_url_.pop_back();
    if (plain_url_.empty() || tls_url_.empty()) GTEST_SKIP() << "no test servers (run through ctest)";
    ca_file_ = dir + "/ca.crt";
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "PGSSLMODE", "PGREQUIRESSL"}) ::unsetenv(name);
  }

  struct Outcome {
    bool connected = false;
    bool tls = false;
    std::string error;
  };

  // Opens one connection with SSL_CERT_FILE set to `trust_file`, or unset (the system store).
  Outcome connect(const std::string& url, const std::optional<std::string>& trust_file) {
    if (trust_file) {
      ::setenv("SSL_CERT_FILE", trust_file->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    boost::asio::io_context io;
    auto pool = create_pg_pool(io.get_executor(), url);
    if (!pool) return {false, false, pool.error().report()};
    auto connection = testing::run(io, (*pool)->get());
    if (!connection) return {false, false, connection.error().report()};
    return {true, (*connection)->tls_in_use(), ""};
  }

  std::string plain_url_;
  std::string tls_url_;
  std::string ca_file_;
};

TEST_F(PgTlsTest, VerifiesTheServerAgainstTheDefaultTrustStore) {
  enum class Server { Plain, Tls };
  enum class Trust { TestCa, SystemStore };
  struct Case {
    const char* name;
    Server server;
    const char* host;
    const char* sslmode;  // "" leaves it to the default, prefer
    Trust trust;
    bool connects;
    bool tls;
    const char* error;
  };
  const Case cases[] = {
      {"prefer by default, trusted CA, host name", Server::Tls, "localhost", "", Trust::TestCa, true, true, ""},
      {"require, trusted CA, IP address in the certificate", Server::Tls, "127.0.0.1", "require", Trust::TestCa, true,
       true, ""},
      {"require, host name not in the certificate", Server::Tls, "wrong.example", "require", Trust::TestCa, false,
       false, "does not match host name \"wrong.example\""},
      {"prefer does not fall back to plain text on a name mismatch", Server::Tls, "wrong.example", "prefer",
       Trust::TestCa, false, false, "does not match host name"},
      {"prefer, CA not in the system store", Server::Tls, "localhost", "prefer", Trust::SystemStore, false, false,
       "certificate verify failed"},
      {"require, CA not in the system store", Server::Tls, "127.0.0.1", "require", Trust::SystemStore, false, false,
       "certificate verify failed"},
      {"disable never uses TLS", Server::Tls, "127.0.0.1", "disable", Trust::SystemStore, true, false, ""},
      {"require against a server without TLS", Server::Plain, "127.0.0.1", "require", Trust::TestCa, false, false,
       "server does not support SSL"},
      {"prefer against a server without TLS goes on unencrypted", Server::Plain, "127.0.0.1", "prefer",
       Trust::SystemStore, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = TestUrl::parse(c.server == Server::Tls ? tls_url_ : plain_url_);
    if (std::string_view(c.host) == "wrong.example") url = url.with("hostaddr", "127.0.0.1");
    url.host = c.host;
    if (*c.sslmode != '\0') url = url.with("sslmode", c.sslmode);
    const auto outcome = connect(url.str(), c.trust == Trust::TestCa ? std::optional(ca_file_) : std::nullopt);
    EXPECT_EQ(outcome.connected, c.connects) << outcome.error;
    EXPECT_EQ(outcome.tls, c.tls);
    if (!c.connects) {
      EXPECT_THAT(outcome.error, HasSubstr(c.error));
      EXPECT_THAT(outcome.error, ::testing::Not(HasSubstr(url.password)));
    }
  }
}

// SSL_CERT_DIR counts as it does for OpenSSL: the certificates of its hashed directories are
// trusted beside the CA file's, and nothing is logged about it.
TEST_F(PgTlsTest, SslCertDirIsTrustedBesideTheCaFile) {
  const auto dir = ::testing::TempDir() + "/pg-tls-ca-dirs-" + std::to_string(::getpid());
  const auto ours = dir + "/ours";
  ds::testing::add_hashed_certificate(ca_file_, ours);
  const auto other = ds::testing::TestPki::create(dir + "/other-pki", "another CA");
  enum class Server { Plain, Tls };
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    std::string cert_dir;
    Server server;
    const char* sslmode;
    bool connects;
    bool tls;
  };
  const Case cases[] = {
      {"the CA in SSL_CERT_DIR only", std::nullopt, ours, Server::Tls, "require", true, true},
      {"SSL_CERT_DIR as a list", std::nullopt, other.ca_dir + ":" + ours, Server::Tls, "require", true, true},
      {"another CA in SSL_CERT_FILE, ours in SSL_CERT_DIR", other.ca_file, ours, Server::Tls, "prefer", true, true},
      {"ours in SSL_CERT_FILE, another CA in SSL_CERT_DIR", ca_file_, other.ca_dir, Server::Tls, "require", true, true},
      {"neither holds the CA", other.ca_file, other.ca_dir, Server::Tls, "require", false, false},
      {"a directory that does not exist", std::nullopt, dir + "/missing", Server::Tls, "require", false, false},
      {"a server without TLS", std::nullopt, ours, Server::Plain, "prefer", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = TestUrl::parse(c.server == Server::Tls ? tls_url_ : plain_url_);
    url.host = "127.0.0.1";
    url = url.with("sslmode", c.sslmode);
    ::setenv("SSL_CERT_DIR", c.cert_dir.c_str(), 1);
    testing::LogCapture log;
    const auto outcome = connect(url.str(), c.cert_file);
    EXPECT_EQ(outcome.connected, c.connects) << outcome.error;
    EXPECT_EQ(outcome.tls, c.tls);
    if (!c.connects) {
      EXPECT_THAT(outcome.error, HasSubstr("certificate verify failed"));
    }
    EXPECT_EQ(log.text(), "");
  }
  std::filesystem::remove_all(dir);
}

// libpq's variables count where the URL has no sslmode, as they do for libpq's own tools.
TEST_F(PgTlsTest, SslModeFromTheEnvironmentWhereTheUrlHasNone) {
  enum class Server { Plain, Tls };
  struct Case {
    const char* name;
    Server server;
    const char* variable;
    const char* value;
    const char* sslmode;  // in the URL; "" for none
    bool connects;
    bool tls;
  };
  const Case cases[] = {
      {"PGSSLMODE=require against a server without TLS", Server::Plain, "PGSSLMODE", "require", "", false, false},
      {"PGREQUIRESSL=1 against a server without TLS", Server::Plain, "PGREQUIRESSL", "1", "", false, false},
      {"the URL's prefer wins over PGSSLMODE=require", Server::Plain, "PGSSLMODE", "require", "prefer", true, false},
      {"PGSSLMODE=require with a trusted TLS server", Server::Tls, "PGSSLMODE", "require", "", true, true},
      {"PGSSLMODE=disable with a TLS server", Server::Tls, "PGSSLMODE", "disable", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = TestUrl::parse(c.server == Server::Tls ? tls_url_ : plain_url_);
    url.host = "127.0.0.1";
    if (*c.sslmode != '\0') url = url.with("sslmode", c.sslmode);
    ::setenv(c.variable, c.value, 1);
    const auto outcome = connect(url.str(), ca_file_);
    ::unsetenv(c.variable);
    EXPECT_EQ(outcome.connected, c.connects) << outcome.error;
    EXPECT_EQ(outcome.tls, c.tls);
    if (!c.connects) {
      EXPECT_THAT(outcome.error, HasSubstr("server does not support SSL, but SSL was required"));
    }
  }
}

}  // namespace
}  // namespace ds::db
