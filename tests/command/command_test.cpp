// The command as an operator runs it: its own process, arguments, environment and exit status.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/command_fixture.hpp"
#include "support/process.hpp"

namespace ds::backfill {
namespace {
using ds::testing::ProcessOptions;
using ds::testing::run_process;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testing::kBinary;

// A clean environment for the child: no inherited settings of ours, no log filter.
ProcessOptions clean(const testing::Environment& extra = {}) {
  ProcessOptions options;
  options.env = testing::settings_unset(extra);
  return options;
}

TEST(CommandTest, MissingOptionsExitTwoWithUsageOnStderr) {
  const auto result = run_process({kBinary}, clean({{"DATA_SERVICE_LOG", "info"}}));
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.out, IsEmpty());  // nothing logged before the command line is accepted
  EXPECT_THAT(result.err, HasSubstr("--rpc-url <RPC_URL>"));
  EXPECT_THAT(result.err, HasSubstr("--database-url <DATABASE_URL>"));
  EXPECT_THAT(result.err, HasSubstr("Usage: backfill_mint_accounts"));
  EXPECT_THAT(result.err, HasSubstr("--help"));
}

TEST(CommandTest, HelpGoesToStdoutWithStatusZero) {
  const auto result =
      run_process({kBinary, "--help"}, clean({{"DATA_SERVICE_DATABASE_URL", "postgres://u:secret@h/db"}}));
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, HasSubstr("DATA_SERVICE_DATABASE_URL"));
  EXPECT_THAT(result.out, Not(HasSubstr("secret")));
  // Where the URLs are better given than on a command line every local user can read.
  EXPECT_THAT(
      result.out,
      HasSubstr("prefer DATA_SERVICE_RPC_URL and DATA_SERVICE_DATABASE_URL,\nin the environment or in a .env file"));
  EXPECT_THAT(result.err, IsEmpty());
}

TEST(CommandTest, BadNumberExitsTwo) {
  const struct {
    const char* option;
    const char* value;
    const char* message;
  } cases[] = {
      {"--concurrency", "-1", "error: --concurrency: invalid value '-1'"},
      // Above the bound: once taken, overflowing libcurl's time limit into a millisecond.
      {"--rpc-timeout", "10000000000", "error: --rpc-timeout: invalid value '10000000000': at most 86400 seconds\n"},
      {"--batch-size", "10001", "error: --batch-size: invalid value '10001': at most 10000\n"},
  };
  for (const auto& c : cases) {
    const auto result =
        run_process({kBinary, "--rpc-url", "http://127.0.0.1:1", "--dry-run", c.option, c.value}, clean());
    EXPECT_EQ(result.status, 2) << c.option;
    EXPECT_THAT(result.err, StartsWith(c.message)) << c.option;
    EXPECT_THAT(result.out, IsEmpty()) << c.option;
  }
}

TEST(CommandTest, DotEnvInAParentDirectorySuppliesTheUrls) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("command-test-" + std::to_string(::getpid()));
  fs::create_directories(root / "sub");
  // Port 1 on loopback refuses connections: the database check fails, which proves the
  // configuration was accepted.
  std::ofstream(root / ".env") << "DATA_SERVICE_RPC_URL=http://127.0.0.1:1\n"
                                  "DATA_SERVICE_DATABASE_URL=postgres://u:secret@127.0.0.1:1/db\n";
  const struct {
    unsigned mode;
    int status;
    std::string err_start;
  } cases[] = {
      {0600, 101,
       "Failed to connect to the database: connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
      // One line names the skipped file, and the command goes on without it.
      {0620, 2,
       "Ignoring " + (root / ".env").string() +
           ": it is writable by group or others (mode 0620); a .env file is "
           "read only when it belongs to the current user or root and no one else can write it\n"},
  };
  for (const auto& c : cases) {
    fs::permissions(root / ".env", fs::perms(c.mode));
    auto options = clean();
    options.cwd = (root / "sub").string();
    // A refused connection is waited for within --db-retry-seconds: none here.
    const auto result = run_process({kBinary, "--db-retry-seconds", "0"}, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(result.out, IsEmpty());  // silent without a log filter
    EXPECT_THAT(result.err, StartsWith(c.err_start));
    EXPECT_THAT(result.err, Not(HasSubstr("secret")));
  }
  fs::remove_all(root);
}

// Start-up resources that cannot be made end the command before the node is asked: one line on
// standard error, status 101.
TEST(CommandTest, StartupFailuresExit101WithTheirCause) {
  const std::string broken_openssl = ::testing::TempDir() + "/broken-openssl.cnf";
  std::ofstream(broken_openssl) << "config_diagnostics = 1\nopenssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                   "system_default = no_such_section\n";
  const struct {
    const char* name;
    std::string database_url;
    std::map<std::string, std::optional<std::string>> env;
    std::string err_prefix;
  } cases[] = {
      {"no database name",
       "postgresql://bob:pw-Hunter2@127.0.0.1:5432",
       {},
       "Failed to create database connection pool: the database URL names no database\n"},
      // OpenSSL refuses to build any context when its configuration is broken, and says so.
      {"broken TLS setup",
       "postgresql://127.0.0.1:1/db",
       {{"OPENSSL_CONF", broken_openssl}},
       "Failed to create SSL connector: "},
  };
  for (const auto& c : cases) {
    const auto result =
        run_process({kBinary, "--rpc-url", "http://127.0.0.1:1", "--database-url", c.database_url}, clean(c.env));
    EXPECT_EQ(result.status, 101) << c.name;
    EXPECT_THAT(result.err, StartsWith(c.err_prefix)) << c.name;
    EXPECT_THAT(result.err, Not(HasSubstr("Hunter2"))) << c.name;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << result.err;
  }
}

// Secrets the command is given, in forms that its libraries quote in their messages: no piece of
// one reaches standard output or error, whatever the log level. None of these makes a connection
// that could succeed (port 1 refuses, the others fail before connecting).
TEST(CommandTest, NoPieceOfASecretAtAnyLogLevel) {
  const std::vector<std::string> dry_run = {kBinary, "--rpc-url", "http://127.0.0.1:1", "--dry-run"};
  const auto with_database = [](const std::string& url) {
    // A refused connection is waited for within --db-retry-seconds: none here.
    return std::vector<std::string>{
        kBinary, "--rpc-url", "http://127.0.0.1:1", "--database-url", url, "--db-retry-seconds", "0"};
  };
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string shown;
    std::vector<std::string> secret_pieces;
  } cases[] = {
      {"a password cut at '/', the port taken from it",
       with_database("postgresql://u:Kp3/Rt5Vx@host:P/db?hostaddr=127.0.0.1"),
       {},
       101,
       "invalid integer value \"********\" for connection option \"port\"",
       {"Kp3", "Rt5Vx"}},
      {"a password parameter cut at '&'",
       with_database("postgresql://u@127.0.0.1:1/db?password=Df3&Gh5=Jk7"),
       {},
       101,
       "invalid URI query parameter: \"********\"",
       {"Df3", "Gh5", "Jk7"}},
      {"a password the server never sees",
       with_database("postgresql://u:Hx4%2Fq@127.0.0.1:1/db"),
       {},
       101,
       "port 1 failed: Connection refused",
       {"Hx4", "Hx4%2Fq", "Hx4/q"}},
      {"a proxy of an unsupported scheme",
       dry_run,
       {{"http_proxy", "foo://usr7:ProxyPw77@127.0.0.1:1"}},
       1,
       "Unsupported proxy scheme for 'foo://***@127.0.0.1:1/'",
       {"usr7", "ProxyPw77"}},
      {"a proxy that does not parse",
       dry_run,
       {{"http_proxy", "usr7:Pq4@host:abc"}},
       1,
       "Unsupported proxy syntax in '***'",
       {"usr7", "Pq4"}},
      {"a proxy for every scheme, in capitals",
       dry_run,
       {{"ALL_PROXY", "foo://usr7:Al9@127.0.0.1:1"}},
       1,
       "Unsupported proxy scheme for 'foo://***@127.0.0.1:1/'",
       {"usr7", "Al9"}},
      {"an https proxy",
       {kBinary, "--rpc-url", "https://127.0.0.1:1", "--dry-run"},
       {{"https_proxy", "usr7:Hp6@127.0.0.1:abc"}},
       1,
       "Unsupported proxy syntax in '***'",
       {"usr7", "Hp6"}},
      {"a proxy that refuses the connection",
       dry_run,
       {{"http_proxy", "http://usr7:ProxyPw77@127.0.0.1:1"}},
       1,
       "Failed to connect to 127.0.0.1 port 1",
       {"usr7", "ProxyPw77"}},
      {"the node's own credentials",
       {kBinary, "--rpc-url", "http://usr7:Nd5@127.0.0.1:1/Key8?k=Q7", "--dry-run"},
       {},
       1,
       "error sending request for url (http://***@127.0.0.1:1/***?k=***)",
       {"usr7", "Nd5", "Key8", "Q7"}},
  };
  for (const auto& c : cases) {
    // Unset passes errors only; trace passes every line that any other level passes (nothing is
    // logged in another form by level), so the two cover every level.
    for (const char* level : {"", "trace"}) {
      SCOPED_TRACE(::testing::Message() << c.name << " at log level '" << level << "'");
      auto env = c.env;
      for (const char* proxy :
           {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        env.try_emplace(proxy, std::nullopt);
      }
      env["DATA_SERVICE_LOG"] = level;
      const auto result = run_process(c.argv, clean(env));
      EXPECT_EQ(result.status, c.status) << result.err;
      EXPECT_THAT(result.err, HasSubstr(c.shown));
      for (const auto& piece : c.secret_pieces) EXPECT_THAT(result.out + result.err, Not(HasSubstr(piece)));
    }
  }
}

TEST(CommandTest, InfoFilterShowsTheStartLine) {
  const auto result = run_process({kBinary, "--rpc-url", "http://127.0.0.1:1", "--database-url",
                                   "postgres://127.0.0.1:1/db", "--db-retry-seconds", "0"},
                                  clean({{"DATA_SERVICE_LOG", "info"}, {"NO_COLOR", "1"}}));
  EXPECT_EQ(result.status, 101);
  EXPECT_THAT(result.out, HasSubstr(" INFO backfill_mint_accounts: Starting backfill: vmx_token_2022 mint accounts\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace ds::backfill
