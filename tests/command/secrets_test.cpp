// What an operator who mistypes, and a local user who looks, get to see of the URLs' secrets: the
// built command's standard output (at the finest log level), standard error, its run report and
// its process list, against the node double. None of these cases needs a database: they fail
// before a connection is made, or run dry.
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/command_fixture.hpp"
#include "node_double/node_double.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace ds::backfill {
namespace {
namespace fs = std::filesystem;
using ds::testing::ProcessOptions;
using ds::testing::ProcessResult;
using ::testing::HasSubstr;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;
using namespace std::chrono_literals;

using ds::testing::read_file;
using testing::kBinary;

ProcessOptions trace_options() {
  ProcessOptions options;
  options.env = testing::command_env("trace");
  return options;
}

// The first run of four characters of `secret` that `text` holds, if any: no piece of it at all.
std::optional<std::string> piece_of(const std::string& text, const std::string& secret) {
  for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 4)) != std::string::npos) return secret.substr(i, 4);
  }
  return std::nullopt;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "secrets-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command's standard output, standard error and report, one after another.
  std::string everything_shown(const std::vector<std::string>& args, int expected_status) const {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--report", (dir_ / "report.json").string()});
    const auto result = ds::testing::run_process(argv, trace_options());
    EXPECT_EQ(result.status, expected_status) << result.err;
    const auto report = read_file(dir_ / "report.json");
    EXPECT_THAT(report, HasSubstr(fmt::format("\"exit_status\":{}", expected_status)));
    return result.out + "\n" + result.err + "\n" + report;
  }

  fs::path dir_;
};

// A database URL whose scheme is misspelt is read by libpq as key=value pairs and quoted back
// whole; a password whose quotes end early leaves a piece that libpq quotes as a keyword.
TEST_F(SecretsTest, NoPieceOfTheDatabasePasswordWhateverTheUrlLooksLike) {
  const std::string password = "Kq7Zr2Wd9Xy";
  const std::string quoted_password = "DBSEK'RIT9";
  const struct {
    std::string url;
    const std::string& password;
  } cases[] = {
      {"POSTGRESQL://ledger:" + password + "@127.0.0.1:1/x", password},
      {"Postgres://ledger:" + password + "@127.0.0.1:1/x", password},
      {"postgresq://ledger:" + password + "@127.0.0.1:1/x", password},
      {"postgresql:/ledger:" + password + "@127.0.0.1:1/x", password},
      {"pgsql://ledger:" + password + "@127.0.0.1:1/x", password},
      {"host=127.0.0.1 port=1 dbname=x password='DBSEK'RIT9", quoted_password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto shown = everything_shown({"--rpc-url", "http://127.0.0.1:1/", "--database-url", c.url}, 101);
    EXPECT_THAT(shown, HasSubstr("Failed to create database connection pool"));
    EXPECT_EQ(piece_of(shown, c.password), std::nullopt) << shown;
  }
}

TEST_F(SecretsTest, AMistypedOptionShowsItsUrlRedacted) {
  const std::string password = "Kq7Zr2Wd9Xy";
  const std::string url = "postgresql://ledger:" + password + "@db/x";
  const std::vector<std::vector<std::string>> cases = {
      {"--databaseurl=" + url},
      {"--database-url", url, url},
      {"--database_url", url},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kBinary, "--rpc-url", "http://127.0.0.1:1/"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = ds::testing::run_process(argv, trace_options());
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("not expected"));
    EXPECT_EQ(piece_of(result.out + result.err, password), std::nullopt) << result.err;
  }
}

// A provider's error quoting the key of the URL's path and query and the Basic credentials libcurl
// sent for its user info: the report and standard error show none of them.
TEST_F(SecretsTest, TheNodesWordsShowNoneOfTheUrlsSecrets) {
  const std::string basic = "YWxpY2U6UzNjcjN0UGFzcw==";  // alice:S3cr3tPass
  NodeDoubleConfig config;
  config.reply = Reply::fixed(
      200, R"({"jsonrpc":"2.0","id":0,"error":{"code":-32001,"message":"invalid api key in /v2/KEYABC123?api-key=)"
           R"(KEYABC123 (auth Basic )" +
               basic + R"() for alice:S3cr3tPass"}})");
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node.has_value());
  const auto url = fmt::format("http://alice:S3cr3tPass@127.0.0.1:{}/v2/KEYABC123?api-key=KEYABC123", (*node)->port());
  const auto shown = everything_shown({"--rpc-url", url, "--dry-run"}, 1);
  EXPECT_THAT(shown, HasSubstr("RPC response error -32001: invalid api key in /***/***?api-key=***"));
  for (const std::string& secret : {std::string("KEYABC123"), std::string("S3cr3tPass"), std::string("alice"), basic}) {
    EXPECT_EQ(piece_of(shown, secret), std::nullopt) << secret << " in " << shown;
  }
}

// /proc/PID/cmdline as a user other than the command's reads it (as ps does), or as this test's
// user when it is not root.
std::string command_line_as_another_user(pid_t pid) {
  const auto path = fmt::format("/proc/{}/cmdline", pid);
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  const uid_t uid = nobody != nullptr ? nobody->pw_uid : ::geteuid();
  const gid_t gid = nobody != nullptr ? nobody->pw_gid : ::getegid();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    // Async-signal-safe calls only: the node double's thread may hold a lock the fork copied.
    ::close(fds[0]);
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(4);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      if (::write(fds[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("reading failed ({})", status);
  return text;
}

TEST_F(SecretsTest, TheProcessListShowsNoSecretDuringARun) {
  NodeDoubleConfig config;
  config.accounts.accounts = 10;
  // The reply is held back until the command is stopped: the run is under way meanwhile.
  config.reply = Reply::generated().delayed(10min);
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node.has_value());
  const auto rpc_url =
      fmt::format("http://alice:S3cr3tPass@127.0.0.1:{}/v2/KEYABC123?api-key=KEYABC123", (*node)->port());
  const std::string database_url = "postgresql://ledger:Kq7Zr2Wd9Xy@db/x";
  ds::testing::RunningProcess run({kBinary, "--rpc-url", rpc_url, "--database-url=" + database_url, "--dry-run"},
                                  trace_options());
  testing::eventually([&] { return (*node)->request_count() > 0; }, 2min);
  ASSERT_EQ((*node)->request_count(), 1u) << "the command did not ask the node within 2 minutes";

  const auto shown = command_line_as_another_user(run.pid());
  run.signal(SIGTERM);
  const auto result = run.wait();
  EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
  std::string args = shown;
  std::replace(args.begin(), args.end(), '\0', ' ');
  EXPECT_THAT(args, HasSubstr(fmt::format("--rpc-url http://***@127.0.0.1:{}/***/***?api-key=*** ", (*node)->port())));
  EXPECT_THAT(args, HasSubstr("--database-url=postgresql://ledger:********@db/x --dry-run"));
  for (const std::string secret : {"KEYABC123", "S3cr3tPass", "alice", "Kq7Zr2Wd9Xy"}) {
    EXPECT_EQ(piece_of(shown, secret), std::nullopt) << secret << " in " << args;
  }
  // The node was asked with the URL as given.
  EXPECT_EQ((*node)->requests()[0].target, "/v2/KEYABC123?api-key=KEYABC123");
}

}  // namespace
}  // namespace ds::backfill
