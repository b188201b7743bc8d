#include "db/connection_settings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <boost/asio/io_context.hpp>

#include "common/c_handle.hpp"
#include "db/pg_pool.hpp"
#include "db/pg_test_support.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const SettingsDefaults kDefaults{"alice", "/etc/test-trust.pem"};

std::map<std::string, std::string> as_map(const ConnectionSettings::Options& options) {
  return {options.begin(), options.end()};
}

TEST(ConnectionSettings, AppliesTheCommandsDefaults) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* user;
  };
  const Case cases[] = {
      {"dbname=ledger", "/run/postgresql,/var/run/postgresql,/tmp", "5432", "alice"},
      {"postgresql:///ledger", "/run/postgresql,/var/run/postgresql,/tmp", "5432", "alice"},
      {"postgres://db.internal/ledger", "db.internal", "5432", "alice"},
      {"host=db.internal port=6000 user=bob dbname=ledger", "db.internal", "6000", "bob"},
      {"postgresql://bob@db.internal:6000/ledger", "db.internal", "6000", "bob"},
      {"postgresql://%2Fvar%2Flib%2Fsock/ledger", "/var/lib/sock", "5432", "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto settings = ConnectionSettings::from_url(c.url, kDefaults);
    ASSERT_TRUE(settings) << settings.error().message();
    auto options = as_map(settings->options());
    EXPECT_EQ(options["dbname"], "ledger");
    EXPECT_EQ(options["host"], c.host);
    EXPECT_EQ(options["port"], c.port);
    EXPECT_EQ(options["user"], c.user);
    EXPECT_EQ(options["keepalives"], "1");
    EXPECT_EQ(options["connect_timeout"], "10");
    EXPECT_EQ(options["keepalives_idle"], "30");
    EXPECT_EQ(options["keepalives_interval"], "10");
    EXPECT_EQ(options["keepalives_count"], "3");
    EXPECT_EQ(options["tcp_user_timeout"], "30000");
    EXPECT_EQ(options["client_encoding"], "UTF8");
    EXPECT_EQ(settings->tls_plan(), TlsPlan::Preferred);
  }
}

TEST(ConnectionSettings, UrlValuesWinOverDefaults) {
  auto settings = ConnectionSettings::from_url(
      "postgresql://db/ledger?keepalives_idle=60&keepalives=0&client_encoding=LATIN1&connect_timeout=3"
      "&keepalives_interval=4&keepalives_count=9&tcp_user_timeout=0",
      kDefaults);
  ASSERT_TRUE(settings);
  auto options = as_map(settings->options());
  EXPECT_EQ(options["keepalives_idle"], "60");
  EXPECT_EQ(options["keepalives_interval"], "4");
  EXPECT_EQ(options["keepalives_count"], "9");
  EXPECT_EQ(options["tcp_user_timeout"], "0");
  EXPECT_EQ(options["keepalives"], "0");
  EXPECT_EQ(options["client_encoding"], "LATIN1");
  EXPECT_EQ(options["connect_timeout"], "3");
}

// The rows can go to a primary only: a URL of several hosts asks libpq for a read-write session
// unless the URL or PGTARGETSESSIONATTRS says otherwise; one host (or the default socket
// directories) is left as written.
TEST(ConnectionSettings, SeveralHostsAskForAReadWriteSession) {
  const struct {
    const char* url;
    std::optional<std::string> variable;
    std::optional<std::string> attrs;
  } cases[] = {
      {"postgresql://db1:5432,db2:5432/ledger", std::nullopt, "read-write"},
      {"host=db1,db2 dbname=ledger", std::nullopt, "read-write"},
      {"hostaddr=10.0.0.1,10.0.0.2 dbname=ledger", std::nullopt, "read-write"},
      {"postgresql://db1,db2/ledger?target_session_attrs=any", std::nullopt, "any"},
      {"postgresql://db1,db2/ledger?target_session_attrs=primary", std::nullopt, "primary"},
      {"postgresql://db1,db2/ledger", "any", std::nullopt},
      {"postgresql://db1,db2/ledger", "", "read-write"},
      {"postgresql://db1/ledger", std::nullopt, std::nullopt},
      {"dbname=ledger", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with PGTARGETSESSIONATTRS {}", c.url, c.variable.value_or("unset")));
    auto defaults = kDefaults;
    defaults.target_session_attrs_variable = c.variable;
    auto settings = ConnectionSettings::from_url(c.url, defaults);
    ASSERT_TRUE(settings) << settings.error().message();
    const auto attrs = settings->option("target_session_attrs");
    EXPECT_EQ(attrs ? std::optional<std::string>(*attrs) : std::nullopt, c.attrs);
    if (settings->tls_plan() == TlsPlan::Preferred) {
      EXPECT_EQ(as_map(settings->plain_options())["target_session_attrs"],
                as_map(settings->options())["target_session_attrs"]);
    }
  }
}

TEST(ConnectionSettings, NoUserDefaultLeavesTheUserToLibpq) {
  auto settings = ConnectionSettings::from_url("dbname=ledger", SettingsDefaults{std::nullopt, "/x.pem"});
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->option("user"));
}

TEST(ConnectionSettings, HostaddrAloneGetsNoSocketDirectories) {
  // libpq pairs host and hostaddr lists one to one; adding hosts would break the URL.
  auto settings = ConnectionSettings::from_url("hostaddr=127.0.0.1 dbname=ledger", kDefaults);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->option("host"));
}

TEST(ConnectionSettings, MapsSslModesOntoVerifiedLibpqModes) {
  struct Case {
    const char* url;
    TlsPlan plan;
    const char* first_mode;  // sslmode of the first attempt
    const char* root;        // sslrootcert of the first attempt, "" when unset
    const char* plain_mode;  // sslmode of the fallback attempt, "" when none
  };
  const Case cases[] = {
      {"postgresql://db/ledger", TlsPlan::Preferred, "verify-full", "/etc/test-trust.pem", "disable"},
      {"postgresql://db/ledger?sslmode=prefer", TlsPlan::Preferred, "verify-full", "/etc/test-trust.pem", "disable"},
      {"postgresql://db/ledger?sslmode=require", TlsPlan::Required, "verify-full", "/etc/test-trust.pem", ""},
      {"postgresql://db/ledger?sslmode=disable", TlsPlan::Disabled, "disable", "", ""},
      {"postgresql://db/ledger?sslmode=verify-ca", TlsPlan::AsWritten, "verify-ca", "/etc/test-trust.pem", ""},
      {"postgresql://db/ledger?sslmode=allow", TlsPlan::AsWritten, "allow", "", ""},
      {"postgresql://db/ledger?sslmode=require&sslrootcert=/own/ca.pem", TlsPlan::Required, "verify-full",
       "/own/ca.pem", ""},
      {"postgresql://db/ledger?sslmode=verify-full&sslrootcert=system", TlsPlan::AsWritten, "verify-full",
       "/etc/test-trust.pem", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto settings = ConnectionSettings::from_url(c.url, kDefaults);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->tls_plan(), c.plan);
    auto first = as_map(settings->options());
    EXPECT_EQ(first["sslmode"], c.first_mode);
    EXPECT_EQ(first["sslrootcert"], c.root);
    auto plain = as_map(settings->plain_options());
    if (*c.plain_mode == '\0') {
      EXPECT_TRUE(plain.empty());
    } else {
      EXPECT_EQ(plain["sslmode"], c.plain_mode);
      EXPECT_EQ(plain["dbname"], "ledger");
      EXPECT_EQ(plain["host"], "db");
    }
  }
}

// libpq's TLS variables count where the URL is silent, and then map like the URL's own values.
TEST(ConnectionSettings, TlsVariablesFillWhatTheUrlLeavesOut) {
  using Variables = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* url;
    Variables variables;
    TlsPlan plan;
    const char* first_mode;  // sslmode of the first attempt
    const char* root;        // sslrootcert of the first attempt, "" when unset
  };
  const Case cases[] = {
      {"postgresql://db/ledger", {}, TlsPlan::Preferred, "verify-full", "/etc/test-trust.pem"},
      {"postgresql://db/ledger", {{"PGSSLMODE", "require"}}, TlsPlan::Required, "verify-full", "/etc/test-trust.pem"},
      {"host=db dbname=ledger", {{"PGSSLMODE", "require"}}, TlsPlan::Required, "verify-full", "/etc/test-trust.pem"},
      {"postgresql://db/ledger", {{"PGSSLMODE", "disable"}}, TlsPlan::Disabled, "disable", ""},
      {"postgresql://db/ledger", {{"PGSSLMODE", "verify-ca"}}, TlsPlan::AsWritten, "verify-ca", "/etc/test-trust.pem"},
      {"postgresql://db/ledger", {{"PGSSLMODE", ""}}, TlsPlan::Preferred, "verify-full", "/etc/test-trust.pem"},
      // The URL's value wins, even an empty one (which means the default).
      {"postgresql://db/ledger?sslmode=disable", {{"PGSSLMODE", "require"}}, TlsPlan::Disabled, "disable", ""},
      {"host=db dbname=ledger sslmode=prefer",
       {{"PGSSLMODE", "require"}},
       TlsPlan::Preferred,
       "verify-full",
       "/etc/test-trust.pem"},
      {"postgresql://db/ledger?sslmode=",
       {{"PGSSLMODE", "require"}},
       TlsPlan::Preferred,
       "verify-full",
       "/etc/test-trust.pem"},
      // PGREQUIRESSL=1 stands for require, below PGSSLMODE.
      {"postgresql://db/ledger", {{"PGREQUIRESSL", "1"}}, TlsPlan::Required, "verify-full", "/etc/test-trust.pem"},
      {"postgresql://db/ledger", {{"PGREQUIRESSL", "0"}}, TlsPlan::Preferred, "verify-full", "/etc/test-trust.pem"},
      {"postgresql://db/ledger",
       {{"PGREQUIRESSL", "1"}, {"PGSSLMODE", "prefer"}},
       TlsPlan::Preferred,
       "verify-full",
       "/etc/test-trust.pem"},
      {"postgresql://db/ledger?sslmode=allow", {{"PGREQUIRESSL", "1"}}, TlsPlan::AsWritten, "allow", ""},
      // The trust anchor: the URL's, then the environment's, then the default store.
      {"postgresql://db/ledger", {{"PGSSLROOTCERT", "/env/ca.pem"}}, TlsPlan::Preferred, "verify-full", "/env/ca.pem"},
      {"postgresql://db/ledger?sslrootcert=/url/ca.pem",
       {{"PGSSLROOTCERT", "/env/ca.pem"}},
       TlsPlan::Preferred,
       "verify-full",
       "/url/ca.pem"},
      {"postgresql://db/ledger",
       {{"PGSSLROOTCERT", "system"}},
       TlsPlan::Preferred,
       "verify-full",
       "/etc/test-trust.pem"},
      {"postgresql://db/ledger",
       {{"PGSSLMODE", "allow"}, {"PGSSLROOTCERT", "/env/ca.pem"}},
       TlsPlan::AsWritten,
       "allow",
       "/env/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.url << " with " << ::testing::PrintToString(c.variables));
    SettingsDefaults defaults = kDefaults;
    defaults.tls_variables = c.variables;
    auto settings = ConnectionSettings::from_url(c.url, defaults);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->tls_plan(), c.plan);
    auto first = as_map(settings->options());
    EXPECT_EQ(first["sslmode"], c.first_mode);
    EXPECT_EQ(first["sslrootcert"], c.root);
    if (c.plan == TlsPlan::Preferred) {
      EXPECT_EQ(as_map(settings->plain_options())["sslmode"], "disable");
    }
  }

  SettingsDefaults defaults = kDefaults;
  defaults.tls_variables = {{"PGSSLMODE", "sometimes"}};
  auto settings = ConnectionSettings::from_url("postgresql://db/ledger", defaults);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), "invalid sslmode \"sometimes\" (from PGSSLMODE)");
}

// Sets environment variables for its lifetime, and then puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every TLS parameter that libpq itself would take from the environment is read, under the name
// libpq reads it from.
TEST(ConnectionSettings, ReadsEveryTlsVariableLibpqKnows) {
  std::unique_ptr<PQconninfoOption, CDeleter<&PQconninfoFree>> libpq(PQconndefaults());
  ASSERT_TRUE(libpq);
  SettingsDefaults defaults = kDefaults;
  std::map<std::string, std::string> expected;
  {
    ScopedEnvironment environment;
    for (const PQconninfoOption* option = libpq.get(); option->keyword != nullptr; ++option) {
      const std::string keyword = option->keyword;
      if (option->envvar == nullptr || !keyword.starts_with("ssl")) continue;
      // verify-ca is passed on as written; the other values are only carried.
      const std::string value = keyword == "sslmode" ? "verify-ca" : "from-" + keyword;
      environment.set(option->envvar, value);
      expected[keyword] = value;
    }
    defaults.tls_variables = tls_variables_from_environment();
  }
  ASSERT_GE(expected.size(), 10u);
  auto settings = ConnectionSettings::from_url("postgresql://db/ledger", defaults);
  ASSERT_TRUE(settings) << settings.error().message();
  for (const auto& [keyword, value] : expected) EXPECT_EQ(settings->option(keyword), value) << keyword;

  {
    ScopedEnvironment environment;
    environment.set("PGREQUIRESSL", "1");
    environment.set("PGSSLMODE", "");
    defaults.tls_variables = tls_variables_from_environment();
  }
  settings = ConnectionSettings::from_url("postgresql://db/ledger", defaults);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->tls_plan(), TlsPlan::Required);
}

TEST(ConnectionSettings, RejectsUrlsThatCannotMakeAPool) {
  struct Case {
    const char* url;
    const char* cause;
  };
  const Case cases[] = {
      {"postgresql://db.internal", "names no database"},
      {"postgresql://db.internal/", "names no database"},
      {"postgresql://db.internal:5432?sslmode=disable", "names no database"},
      {"host=db.internal", "names no database"},
      {"host=db.internal dbname=''", "names no database"},
      {"", "names no database"},
      {"postgresql://db/ledger?sslmode=sometimes", "invalid sslmode \"sometimes\""},
      {"postgresql://db/ledger?nonsense=1", "invalid URI query parameter: \"nonsense\""},
      {"host=db dbname", "missing \"=\" after \"dbname\""},
      {"mysql://db/ledger", "missing \"=\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto settings = ConnectionSettings::from_url(c.url, kDefaults);
    ASSERT_FALSE(settings);
    EXPECT_THAT(settings.error().message(), HasSubstr(c.cause));
  }
}

TEST(ConnectionSettings, ParseErrorsNeverShowThePassword) {
  // libpq echoes the offending part of a URL, sometimes all of it.
  const char* urls[] = {
      "postgresql://bob:Hunter2secret@[::1/ledger",          "postgresql://bob:Hunter2%zzsecret@db/ledger",
      "postgresql://bob@db/ledger?password=Hunter2secret&x", "host=db password=Hunter2 secret dbname=ledger",
      "host=db password='Hunter2 secret dbname=ledger",      "host=db password = Hunter2secret bogus",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto settings = ConnectionSettings::from_url(url, kDefaults);
    ASSERT_FALSE(settings);
    EXPECT_THAT(settings.error().message(), Not(HasSubstr("Hunter2")));
    EXPECT_THAT(settings.error().message(), Not(HasSubstr("secret")));
  }
}

// Passwords written with escapes, delimiters, quotes and the replacement text, in every URL form.
TEST(ConnectionSettings, NoPartOfAPasswordInAnyMessage) {
  for (const std::string password : testing::kHostilePasswords) {
    const auto encoded = testing::percent_encoded(password);
    const auto quoted = testing::single_quoted(password);
    const std::vector<std::string> forms = {password, encoded, quoted};
    const std::string urls[] = {
        "postgresql://alice:" + password + "@db/ledger",
        "postgresql://alice:" + encoded + "@db/ledger",
        "postgresql://alice@db/ledger?password=" + password,
        "postgresql://alice@db/ledger?password=" + encoded + "&sslmode=require",
        "postgresql://alice:" + encoded + "@db/ledger?password=" + encoded + "2",
        "host=db dbname=ledger password=" + quoted + " user=alice",
        "host=db password=" + password + " dbname=ledger",
        "postgresql://alice:" + password + "@[::1/ledger",
        "postgresql://alice:" + encoded + "@db/ledger?nonsense=1",
        // Schemes libpq does not know make it quote the whole text back.
        "POSTGRESQL://alice:" + password + "@db/ledger",
        "Postgres://alice:" + encoded + "@db/ledger",
        "postgresq://alice:" + password + "@db/ledger",
        "postgresql:/alice:" + password + "@db/ledger",
        "pgsql://alice:" + encoded + "@db/ledger",
    };
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      auto settings = ConnectionSettings::from_url(url, kDefaults);
      if (!settings) {
        EXPECT_EQ(testing::shown_part(settings.error().message(), forms), std::nullopt) << settings.error().message();
        continue;
      }
      // libpq may echo any parameter it was given (a host it cannot resolve, a database that does
      // not exist), and a password written with a special character ends up in them. The keywords
      // are libpq's own names (PQconninfoParse gives no other), which may share letters with a
      // password ("keepalives_interval", "Hunter"), so only the values count.
      std::string echoed;
      for (const auto& [keyword, value] : settings->options()) echoed += "\"" + value + "\" ";
      const auto shown = settings->redact(one_line(echoed));
      EXPECT_EQ(testing::shown_part(shown, forms), std::nullopt) << shown;
    }
  }
}

// The password token of a key=value string is hidden whole, however its writer quoted it: libpq
// ends a quoted value at its closing quote and quotes back what is glued to it as a keyword.
TEST(ConnectionSettings, AQuotedPasswordTokenIsHiddenWhole) {
  const struct {
    const char* url;
    std::vector<std::string> pieces;
  } cases[] = {
      {"host=db dbname=ledger password='DBSEK'RIT9", {"DBSEK", "RIT9"}},
      {"host=db password='DBSEK'RIT9 dbname=ledger", {"DBSEK", "RIT9"}},
      {"host=db dbname=ledger password=DBSEK'RIT9'QQ", {"DBSEK", "RIT9", "'QQ"}},
      {"host=db dbname=ledger password='DB SEK'RIT9", {"SEK'", "RIT9"}},
      {"host=db dbname=ledger password=\"DBSEK RIT9\"", {"DBSEK", "RIT9"}},
      {"host=db dbname=ledger password='DBS\\'EK'RIT9", {"DBS'", "RIT9"}},
      {"host=db dbname=ledger password='DBSEK", {"DBSEK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto settings = ConnectionSettings::from_url(c.url, kDefaults);
    std::string shown;
    if (!settings) {
      shown = settings.error().message();
    } else {
      for (const auto& [keyword, value] : settings->options()) shown += "\"" + value + "\" ";
      shown = settings->redact(one_line(shown));
    }
    for (const auto& piece : c.pieces) EXPECT_THAT(shown, Not(HasSubstr(piece))) << shown;
  }
}

// An sslrootcert the operator names is read once, as a file of certificates only, and libpq gets
// a copy: a pipe or a device there is refused before libpq would open it and wait or read forever.
TEST(ConnectionSettings, ANamedRootCertificateIsReadOnceAsAFileOfCertificates) {
  const auto dir = ::testing::TempDir() + testing::unique_name("root-cert");
  std::filesystem::create_directories(dir);
  const auto ca = dir + "/ca.pem";
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  const auto fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string url;
    std::map<std::string, std::string, std::less<>> variables;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"postgresql://db/ledger?sslrootcert=" + ca, {}, ""},
      {"postgresql://db/ledger?sslmode=verify-full&sslrootcert=" + fifo,
       {},
       "sslrootcert of the database URL names " + fifo + ", which is a pipe, not a certificate file"},
      {"host=db dbname=ledger sslmode=require",
       {{"PGSSLROOTCERT", "/dev/zero"}},
       "PGSSLROOTCERT names /dev/zero, which is a character device, not a certificate file"},
      {"postgresql://db/ledger",
       {{"PGSSLROOTCERT", dir + "/missing"}},
       "PGSSLROOTCERT names " + dir + "/missing, which cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto defaults = kDefaults;
    defaults.tls_variables = c.variables;
    auto settings = ConnectionSettings::from_url(c.url, defaults);
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_FALSE(settings->named_root_certificate().empty());
    const auto read = settings->read_root_certificate();
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    const auto copy = std::string(*settings->option("sslrootcert"));
    EXPECT_THAT(copy, ::testing::StartsWith("/proc/self/fd/"));
    EXPECT_EQ(testing::read_file(copy), "-----BEGIN CERTIFICATE-----\n\n");
    EXPECT_EQ(as_map(settings->plain_options()).at("sslrootcert"), copy);
  }
  // Nothing is read where no TLS is made, nor for the command's own trust file.
  for (const char* url : {"postgresql://db/ledger?sslmode=disable&sslrootcert=/dev/zero", "postgresql://db/ledger",
                          "postgresql://db/ledger?sslrootcert=system"}) {
    auto settings = ConnectionSettings::from_url(url, kDefaults);
    ASSERT_TRUE(settings) << url;
    EXPECT_EQ(settings->named_root_certificate(), "") << url;
    EXPECT_TRUE(settings->read_root_certificate()) << url;
  }
  std::filesystem::remove_all(dir);
}

TEST(ConnectionSettings, RedactsThePasswordFromConnectionMessages) {
  auto settings = ConnectionSettings::from_url("postgresql://bob:s3cr%2Ft@db/ledger", kDefaults);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->option("password"), "s3cr/t");
  EXPECT_EQ(settings->redact("auth with s3cr/t or s3cr%2Ft failed"), "auth with ******** or ******** failed");
  // libpq quotes bytes as it got them; shown, those that are not UTF-8 are escaped.
  EXPECT_EQ(settings->redact("could not read \"/trust\": \xff\xfe\x01 caf\xc3\xa9"),
            "could not read \"/trust\": \\x{ff}\\x{fe}\\u{1} caf\xc3\xa9");
}

// libpq's own words about URLs whose password it cut up, with pieces of three characters or fewer.
TEST(ConnectionSettings, NoShortPieceOfAPasswordInLibpqsWords) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgresql://u:Kp3/Rt5Vx@host:P/db?hostaddr=127.0.0.1",
       "invalid integer value \"********\" for connection option \"port\""},
      {"postgresql://u@127.0.0.1/db?password=Df3&Gh5=Jk7", "invalid URI query parameter: \"********\""},
      {"postgresql://u@127.0.0.1/db?password=Df3&Gh5",
       "missing key/value separator \"=\" in URI query parameter: \"********\""},
      {"postgresql://u:a%zz@127.0.0.1/db", "invalid percent-encoded token: \"********\""},
      {"host=127.0.0.1 dbname=db password=Ab1 Cd2", "missing \"=\" after \"********\" in connection info string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string shown;
    if (auto settings = ConnectionSettings::from_url(c.url, kDefaults); !settings) {
      shown = settings.error().message();
    } else {
      // A failure found before any connection is made: libpq checks its parameters first.
      std::vector<const char*> keywords;
      std::vector<const char*> values;
      for (const auto& [keyword, value] : settings->options()) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
      }
      keywords.push_back(nullptr);
      values.push_back(nullptr);
      const std::unique_ptr<PGconn, CDeleter<&PQfinish>> connection(
          PQconnectStartParams(keywords.data(), values.data(), 0));
      ASSERT_EQ(PQstatus(connection.get()), CONNECTION_BAD);
      shown = settings->redact(one_line(PQerrorMessage(connection.get())));
    }
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(FindUrlSecrets, FindsPasswordsInBothForms) {
  using Secrets = std::vector<std::string>;
  EXPECT_EQ(find_url_secrets("postgresql://u:p%40ss@h/d"), (Secrets{"p%40ss", "p@ss"}));
  EXPECT_EQ(find_url_secrets("postgres://u@h/d?password=abc&sslmode=x"), (Secrets{"abc"}));
  EXPECT_EQ(find_url_secrets("host=h password='a\\'b' dbname=d"), (Secrets{"'a\\'b'", "'a'b'", "a\\'b", "a'b"}));
  EXPECT_EQ(find_url_secrets("host=h password=one two dbname=d"), (Secrets{"one two", "one", "two"}));
  EXPECT_EQ(find_url_secrets("host=h mypassword=x dbname=d"), Secrets{});
  EXPECT_EQ(find_url_secrets("postgresql://u@h/d"), Secrets{});
}

TEST(RedactSecrets, HidesWholeSecretsAndThePiecesOfThoseLibpqMayCut) {
  const struct {
    const char* message;
    std::vector<std::string> secrets;
    const char* shown;
  } cases[] = {
      {"password pw failed", {"pw"}, "password ******** failed"},
      {"invalid integer value \"Hunter\" for connection option \"port\"",
       {"Hunter/2secret"},
       "invalid integer value \"********\" for connection option \"port\""},
      {"database \"2secret@db\" does not exist", {"Hunter@2secret"}, "database \"********@db\" does not exist"},
      // One stretch of several secrets is replaced once, whichever of them would be found first.
      {"wxyzabcdefgh!", {"abcdefgh", "wxyzabcd"}, "********!"},
      {"a ********Hunter b", {"********Hunter"}, "a ******** b"},
      // A password of letters and digits only is shown whole or not at all, so its pieces are
      // left where they stand for something else.
      {"port 54321 failed for 4fa3c9d2e1", {"4fa3c9d2e1"}, "port 54321 failed for ********"},
      {"port 54321 failed", {"4f5432e1"}, "port 54321 failed"},
      {"port 54321 failed", {"4f5432/e1"}, "port ********1 failed"},
      // Pieces shorter than four characters of a password that libpq cut up, however it shows them.
      {"invalid integer value \"Kp3\" for connection option \"port\"",
       {"Kp3/Rt5Vx"},
       "invalid integer value \"********\" for connection option \"port\""},
      {"invalid URI query parameter: \"Gh5\"", {"Df3&Gh5=Jk7"}, "invalid URI query parameter: \"********\""},
      {"could not translate host name \"y@db\" to address",
       {"x@y"},
       "could not translate host name \"********@db\" to address"},
      {"connection to server at \"localhost\" (::1), port 123 failed",
       {"123/abc"},
       "connection to server at \"localhost\" (::1), port ******** failed"},
      {"connection to server on socket \"/tmp/.s.PGSQL.12\" failed",
       {"12/ab"},
       "connection to server on socket \"/tmp/.s.PGSQL.********\" failed"},
      // A short password of letters and digits is hidden only where it stands on its own.
      {"connection to server at \"127.0.0.1\", port 5412 failed for 12",
       {"12"},
       "connection to server at \"127.0.0.1\", port 5412 failed for ********"},
      {"user \"ab12\" with ab1", {"ab1"}, "user \"ab12\" with ********"},
      // Such a piece within a longer word or number is something else.
      {"database \"ledger\" does not exist, port 5123",
       {"led/ger/12"},
       "database \"ledger\" does not exist, port 5123"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.message, c.secrets), c.shown) << c.message;
}

TEST(OneLine, JoinsLibpqMessageLines) {
  EXPECT_EQ(one_line("server closed the connection unexpectedly\n\tThis probably means\n\tthe server died\n"),
            "server closed the connection unexpectedly This probably means the server died");
  EXPECT_EQ(one_line("ERROR:  boom\n"), "ERROR:  boom");
  EXPECT_EQ(one_line(""), "");
}

TEST(UpsertStatement, IsTheConstantTextOf506Bytes) {
  const std::string_view sql(kUpsertMintAccountSql);
  EXPECT_EQ(sql.size(), 506u);
  EXPECT_EQ(sql,
            "INSERT INTO public.mint_accounts (\n"
            "                program_derived_address, version, bytes, deserialized_data\n"
            "            ) VALUES (\n"
            "                $1::text, $2::smallint, $3::bytea, $4::text::jsonb\n"
            "            )\n"
            "            ON CONFLICT (program_derived_address) DO UPDATE SET\n"
            "                version = EXCLUDED.version,\n"
            "                bytes = EXCLUDED.bytes,\n"
            "                deserialized_data = COALESCE(EXCLUDED.deserialized_data, "
            "mint_accounts.deserialized_data),\n"
            "                db_updated_at = NOW()");
  EXPECT_FALSE(sql.ends_with('\n'));
  EXPECT_FALSE(sql.ends_with(';'));
}

TEST(CreatePgPool, OpensNothingAndNeedsNoServer) {
  boost::asio::io_context io;
  auto pool = create_pg_pool(io.get_executor(), "postgresql://127.0.0.1:1/ledger");
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->status().opened, 0u);
  EXPECT_EQ(io.poll(), 0u);
}

TEST(CreatePgPool, FailsWithoutADatabaseName) {
  boost::asio::io_context io;
  auto pool = create_pg_pool(io.get_executor(), "postgresql://bob:pw-Hunter2@127.0.0.1:5432/");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "Failed to create database connection pool");
  ASSERT_EQ(pool.error().cause_count(), 1u);
  EXPECT_EQ(pool.error().chain()[1], "the database URL names no database");
}

}  // namespace
}  // namespace ds::db
