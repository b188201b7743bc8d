// The command as a person at a terminal sees it: on a pseudo-terminal, against the node double and
// the test server.
#include <csignal>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backfill/progress_line.hpp"
#include "command/command_fixture.hpp"
#include "db/pg_test_support.hpp"
#include "node_double/node_double.hpp"
#include "support/process.hpp"
#include "support/terminal.hpp"

namespace ds::backfill {
namespace {
using db::testing::AdminConnection;
using ds::testing::run_on_terminal;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::NodeDouble;
using tools::NodeDoubleConfig;

using testing::kBinary;
const std::string kClearLine = "\r\x1b[2K";
using Env = testing::Environment;

class TerminalTest : public testing::FreshDatabaseTest {
 protected:
  TerminalTest() : FreshDatabaseTest("terminal") {}

  void SetUp() override {
    FreshDatabaseTest::SetUp();
    if (IsSkipped()) return;
    NodeDoubleConfig config;
    config.accounts.accounts = 3000;
    config.accounts.non_mint_share = 0.1;
    config.reply = tools::Reply::generated().delayed(std::chrono::milliseconds(600));  // a fetch to watch
    auto node = NodeDouble::start(config);
    ASSERT_TRUE(node);
    node_ = std::move(*node);
    mints_ = node_->stats().mints;
  }

  std::vector<std::string> argv(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {kBinary, "--rpc-url", node_->url(), "--database-url", url_, "--concurrency", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static Env env(const Env& extra = {}) { return testing::settings_unset(extra); }

  // Each row takes at least a millisecond on the server, so the writes of 2,700 mints by 4 writers
  // last over 0.6 s, three ticks of the status line, however fast the machine is.
  void slow_writes() const {
    AdminConnection(url_).exec(
        "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.001); RETURN NEW; "
        "END $$;"
        "CREATE TRIGGER slow_row BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION slow_row()");
  }

  std::string summary_pattern() const {
    return "3,000 processed, " + grouped(mints_) + " written, " + grouped(3000 - mints_) +
           " skipped, 0 failed in [0-9]+\\.[0-9] s \\([0-9,]+ rows/s\\)\r\n$";
  }

  std::unique_ptr<NodeDouble> node_;
  std::uint64_t mints_ = 0;
};

TEST_F(TerminalTest, ShowsTheFetchAndTheWritesThenOneSummaryLine) {
  slow_writes();
  const auto result = run_on_terminal(argv(), env());
  ASSERT_EQ(result.status, 0) << result.screen;
  EXPECT_THAT(result.screen, HasSubstr(kClearLine + "\x1b[36mFetching\x1b[0m"));
  EXPECT_THAT(result.screen, ContainsRegex("\x1b\\[32m\\[#*-*\\]"));
  EXPECT_THAT(result.screen, HasSubstr("/3,000"));
  EXPECT_THAT(result.screen, ContainsRegex(kClearLine + summary_pattern()));
  // Every drawing of the status line fits the terminal.
  const std::string plain = std::regex_replace(result.screen, std::regex("\x1b\\[[0-9;]*[mK]"), "");
  std::size_t start = 0;
  for (auto at = plain.find('\r'); at != std::string::npos; start = at + 1, at = plain.find('\r', start)) {
    EXPECT_LE(at - start, 100u);
  }
}

TEST_F(TerminalTest, FailuresStandOutInTheSummary) {
  AdminConnection(url_).exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF right(NEW.program_derived_address, "
      "1) = 'A' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse BEFORE INSERT ON mint_accounts FOR EACH ROW EXECUTE FUNCTION refuse()");
  const auto result = run_on_terminal(argv(), env());
  ASSERT_EQ(result.status, 0) << result.screen;
  EXPECT_THAT(
      result.screen,
      ContainsRegex(kClearLine +
                    "\x1b\\[1m\x1b\\[31m3,000 processed, [0-9,]+ written, [0-9,]+ skipped, [1-9][0-9,]* failed"));
}

// With --skip-unchanged the summary says how many of the rows written were left as they were: a
// second run over the same reply, after 100 rows changed behind its back, rewrites those alone.
TEST_F(TerminalTest, TheSummaryCountsTheRowsLeftUnchanged) {
  const auto summary = [this](std::uint64_t unchanged) {
    return kClearLine + "3,000 processed, " + grouped(mints_) + " written (" + grouped(unchanged) + " unchanged), " +
           grouped(3000 - mints_) + " skipped, 0 failed in ";
  };
  const auto first = run_on_terminal(argv({"--skip-unchanged"}), env({{"NO_COLOR", "1"}}));
  ASSERT_EQ(first.status, 0) << first.screen;
  EXPECT_THAT(first.screen, HasSubstr(summary(0)));
  AdminConnection(url_).exec(
      "UPDATE mint_accounts SET version = version + 1 WHERE program_derived_address IN "
      "(SELECT program_derived_address FROM mint_accounts ORDER BY 1 LIMIT 100)");
  const auto second = run_on_terminal(argv({"--skip-unchanged"}), env({{"NO_COLOR", "1"}}));
  ASSERT_EQ(second.status, 0) << second.screen;
  EXPECT_THAT(second.screen, HasSubstr(summary(mints_ - 100)));
}

// Ctrl-C while rows are written: the line that says how far the run got has counts that add up,
// and the rows it says were written are the table's.
TEST_F(TerminalTest, AnInterruptedRunSaysHowFarItGotInCountsThatAddUp) {
  slow_writes();
  const auto result =
      run_on_terminal(argv(), env({{"NO_COLOR", "1"}}), 100, ds::testing::SignalWhenSeen{SIGINT, " processed, "});
  ASSERT_EQ(result.status, 130) << result.screen;
  const std::regex line(
      "Interrupted: ([0-9,]+)/3,000 processed, ([0-9,]+) written, ([0-9,]+) skipped, ([0-9,]+) failed; no new write "
      "was started\r\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(result.screen, found, line)) << result.screen;
  const auto number = [&found](std::size_t i) {
    return std::stoull(std::regex_replace(found[i].str(), std::regex(","), ""));
  };
  EXPECT_EQ(number(1), number(2) + number(3) + number(4));
  EXPECT_LT(number(1), 3000u);
  EXPECT_EQ(number(4), 0u);
  EXPECT_EQ(AdminConnection(url_).scalar("SELECT count(*) FROM mint_accounts"), std::to_string(number(2)));
}

TEST_F(TerminalTest, NoColourUnderNoColor) {
  const auto result = run_on_terminal(argv(), env({{"NO_COLOR", "1"}}));
  ASSERT_EQ(result.status, 0) << result.screen;
  EXPECT_THAT(result.screen, HasSubstr(kClearLine + "Fetching "));
  EXPECT_THAT(result.screen, Not(ContainsRegex("\x1b\\[[0-9;]*m")));
  EXPECT_THAT(result.screen, ContainsRegex(kClearLine + summary_pattern()));
}

TEST_F(TerminalTest, NothingWithNoProgress) {
  const auto result = run_on_terminal(argv({"--no-progress"}), env());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.screen, "");
}

// Log lines on the same terminal stay whole: the status line is cleared before each one.
TEST_F(TerminalTest, LogLinesStayWhole) {
  slow_writes();
  const auto result = run_on_terminal(argv(), env({{"DATA_SERVICE_LOG", "info"}, {"NO_COLOR", "1"}}));
  ASSERT_EQ(result.status, 0) << result.screen;
  std::size_t log_lines = 0;
  std::size_t start = 0;
  while (start < result.screen.size()) {
    const auto next = result.screen.find(kClearLine, start);
    const auto piece = result.screen.substr(start, next == std::string::npos ? std::string::npos : next - start);
    // A piece is either the status line (no line break) or whole log lines, each from its start.
    if (piece.find('\n') != std::string::npos && piece.find(" backfill_mint_accounts") != std::string::npos) {
      EXPECT_THAT(piece, ContainsRegex("^([0-9T:.-]+Z +[A-Z]+ backfill_mint_accounts[a-z_:]*: [^\r\n]*\r\n)+$"))
          << piece;
      ++log_lines;
    }
    if (next == std::string::npos) break;
    start = next + kClearLine.size();
  }
  EXPECT_GE(log_lines, 3u);
  EXPECT_THAT(result.screen, HasSubstr("Backfill finished: 3000 processed"));
}

// Away from a terminal nothing changes: log lines on standard output, nothing on standard error.
TEST_F(TerminalTest, PipesGetWhatTheyAlwaysGot) {
  ds::testing::ProcessOptions options;
  options.env = env({{"DATA_SERVICE_LOG", "info"}, {"NO_COLOR", "1"}});
  const auto result = ds::testing::run_process(argv(), options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(result.out, Not(HasSubstr("\r")));
  EXPECT_THAT(result.out,
              EndsWith("Backfill finished: 3000 processed, " + std::to_string(mints_) + " inserted, 0 failed\n"));
}

}  // namespace
}  // namespace ds::backfill
