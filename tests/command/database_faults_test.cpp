// The command against a database server that goes away mid-run: restarted, stopped for a while,
// its sessions terminated, rows that fail or kill their own connection. Each test has a private
// server, since it breaks it.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "command/command_fixture.hpp"
#include "db/flaky_proxy.hpp"
#include "db/pg_test_support.hpp"
#include "node_double/node_double.hpp"
#include "support/process.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::backfill {
namespace {
using db::testing::AdminConnection;
using db::testing::FlakyProxy;
using db::testing::PrivateCluster;
using db::testing::TestUrl;
using ds::testing::ProcessOptions;
using ds::testing::ProcessResult;
using ds::testing::RunningProcess;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Summary;
using testing::summary_of;
using namespace std::chrono_literals;

using testing::kBinary;
constexpr std::uint64_t kAccounts = 4000;
const std::string kApplication = "backfill_under_test";

class DatabaseFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<PrivateCluster>();
    admin_ = std::make_unique<AdminConnection>(server_->url());
    // A few milliseconds per row, so that a run lasts long enough to be hit in the middle.
    admin_->exec(
        "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(0.005); RETURN NEW; END $$;"
        "CREATE TRIGGER slow_row BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION slow_row()");
    tools::NodeDoubleConfig config;
    config.accounts.accounts = kAccounts;
    accounts_ = tools::generate_accounts(config.accounts);
    auto node = tools::NodeDouble::start(config);
    ASSERT_TRUE(node.has_value());
    node_ = std::move(*node);
  }

  void TearDown() override {
    admin_.reset();
    server_.reset();
  }

  // The command against the private server, or the server at `url` when given.
  std::unique_ptr<RunningProcess> start_backfill(std::vector<std::string> extra = {},
                                                 std::optional<std::string> url = std::nullopt) const {
    std::vector<std::string> argv = {
        kBinary, "--rpc-url", node_->url(), "--database-url",
        TestUrl::parse(url ? *url : server_->url()).with("application_name", kApplication).str()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto options = testing::command_options();
    return std::make_unique<RunningProcess>(argv, options);
  }

  // Polls the row count (through a fresh connection, since the server may have restarted) until
  // `rows` are written; false after 30 s.
  bool wait_for_rows(std::uint64_t rows) const {
    for (int i = 0; i < 3000; ++i) {
      try {
        if (std::stoull(*AdminConnection(server_->url()).scalar("SELECT count(*) FROM mint_accounts")) >= rows) {
          return true;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::uint64_t rows() const {
    return std::stoull(*AdminConnection(server_->url()).scalar("SELECT count(*) FROM mint_accounts"));
  }

  // Every row the table holds is exactly the row its account must give.
  void expect_rows_exact() const {
    AdminConnection db(server_->url());
    std::map<std::string, const tools::GeneratedAccount*> by_address;
    for (const auto& account : accounts_) by_address[std::string(account.address.to_base58().view())] = &account;
    for (const auto& row : db.rows("SELECT program_derived_address, encode(bytes, 'hex'), deserialized_data::text "
                                   "FROM mint_accounts")) {
      const auto* account = by_address.at(*row[0]);
      std::string hex;
      for (auto b : account->data) hex += fmt::format("{:02x}", b);
      EXPECT_EQ(row[1], hex) << *row[0];
      const auto expected = boost::json::serialize(*ledger::to_json(*account->expected));
      EXPECT_EQ(db.scalar("SELECT '" + *row[2] + "'::jsonb = '" + expected + "'::jsonb"), "t") << *row[0];
    }
  }

  // How often `needle` occurs in `text`.
  static std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

  // The warn lines of a run's output.
  static std::string warnings(const std::string& out) {
    std::istringstream in(out);
    std::string lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" WARN ") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  // The run wrote every row, each exactly once as far as the counters tell, and failed none.
  void expect_every_row_written(const ProcessResult& result) const {
    ASSERT_EQ(result.status, 0) << result.err
                                << result.out.substr(result.out.size() > 3000 ? result.out.size() - 3000 : 0);
    const auto s = summary_of(result);
    EXPECT_EQ(s.processed, kAccounts);
    EXPECT_EQ(s.inserted, kAccounts);
    EXPECT_EQ(s.failed, 0u) << warnings(result.out);
    EXPECT_EQ(rows(), kAccounts);
    expect_rows_exact();
  }

  std::unique_ptr<PrivateCluster> server_;
  std::unique_ptr<AdminConnection> admin_;
  std::vector<tools::GeneratedAccount> accounts_;
  std::unique_ptr<tools::NodeDouble> node_;
};

// One outage gives one warning and one line when it is over, whatever the number of connections
// it ended (sixteen here, each statement of them lost).
TEST_F(DatabaseFaultsTest, ServerRestartedMidRunLosesNoRow) {
  auto run = start_backfill();
  ASSERT_TRUE(wait_for_rows(300));
  server_->restart();
  const auto result = run->wait();
  expect_every_row_written(result);
  const auto warned = warnings(result.out);
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
  EXPECT_THAT(warned, ContainsRegex("database connection lost; retrying for up to 60 s \\(FATAL: +terminating "
                                    "connection due to administrator command"));
  EXPECT_EQ(count_of(result.out, "database connection is back after "), 1u) << result.out;
  EXPECT_THAT(result.out,
              HasSubstr("WARN backfill_mint_accounts::pg_pool: database connection lost; retrying for up to 60 s"));
  EXPECT_THAT(result.out, HasSubstr("INFO backfill_mint_accounts::pg_pool: database connection is back after "));
  EXPECT_THAT(result.out, Not(HasSubstr("failed processing account")));
}

// A batch lost with its connection is sent again whole.
TEST_F(DatabaseFaultsTest, ServerRestartedMidRunLosesNoRowInBatches) {
  auto run = start_backfill({"--batch-size", "50"});
  ASSERT_TRUE(wait_for_rows(300));
  server_->restart();
  const auto result = run->wait();
  expect_every_row_written(result);
  EXPECT_THAT(result.out, HasSubstr("database connection lost; retrying for up to 60 s"));
  EXPECT_EQ(count_of(result.out, " WARN "), 1u) << warnings(result.out);
  EXPECT_EQ(count_of(result.out, "database connection is back after "), 1u) << result.out;
}

// Killed mid-run, the command leaves whole rows only: every row is exactly its account's.
TEST_F(DatabaseFaultsTest, KilledMidRunLeavesOnlyWholeRows) {
  for (const char* batch_size : {"0", "50"}) {
    admin_->exec("TRUNCATE mint_accounts");
    auto run = start_backfill({"--batch-size", batch_size});
    ASSERT_TRUE(wait_for_rows(500));
    run->signal(SIGKILL);
    EXPECT_EQ(run->wait().status, 128 + SIGKILL);
    EXPECT_LT(rows(), kAccounts) << batch_size;
    expect_rows_exact();
  }
}

TEST_F(DatabaseFaultsTest, ServerStoppedForSecondsMidRunLosesNoRow) {
  const std::string report_path = ::testing::TempDir() + db::testing::unique_name("stopped") + ".json";
  auto run = start_backfill({"--report", report_path});
  ASSERT_TRUE(wait_for_rows(300));
  server_->halt();
  std::this_thread::sleep_for(3s);
  server_->resume();
  const auto result = run->wait();
  expect_every_row_written(result);
  // One warning for the outage, however many rows waited through it.
  const auto lost = result.out.find("database connection lost");
  ASSERT_NE(lost, std::string::npos);
  EXPECT_EQ(result.out.find("database connection lost", lost + 1), std::string::npos) << result.out;
  EXPECT_EQ(count_of(result.out, " WARN "), 1u) << warnings(result.out);
  EXPECT_EQ(count_of(result.out, "database connection is back after "), 1u) << result.out;
  // The report counts the outage the run waited out.
  const auto report = boost::json::parse(db::testing::read_file(report_path)).as_object();
  EXPECT_EQ(report.at("database_outages").as_int64(), 1);
  EXPECT_TRUE(report.at("failed_causes").as_array().empty());
  std::filesystem::remove(report_path);
}

TEST_F(DatabaseFaultsTest, SessionsTerminatedRepeatedlyLoseNoRow) {
  auto run = start_backfill();
  ASSERT_TRUE(wait_for_rows(200));
  for (int i = 0; i < 15; ++i) {
    admin_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + kApplication +
                 "'");
    std::this_thread::sleep_for(200ms);
  }
  const auto result = run->wait();
  expect_every_row_written(result);
}

// The same behind pgbouncer in transaction mode (Debian 12's 1.18, which keeps no statement
// prepared by name across the server sessions it hands a client), one statement per row with a few
// or many rows to a connection, and in batches: the server sessions under the pooler end with rows
// in flight, and every row is written.
TEST_F(DatabaseFaultsTest, SessionsTerminatedBehindAPoolerInTransactionModeLoseNoRow) {
  const db::testing::Pooler pooler(db::testing::Pooler::Kind::Pgbouncer, *server_);
  const std::vector<std::vector<std::string>> modes = {{}, {"--concurrency", "128"}, {"--batch-size", "50"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(mode, " ")));
    admin_->exec("TRUNCATE mint_accounts");
    auto run = start_backfill(mode, pooler.url());
    ASSERT_TRUE(wait_for_rows(200));
    // Three times, fewer than a row may lose its connection: behind the pooler a session carries
    // one row at a time, and a row may be the only one to lose its connection, which counts.
    for (int i = 0; i < 3; ++i) {
      admin_->exec(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
          "datname = current_database() AND pid <> pg_backend_pid()");
      std::this_thread::sleep_for(300ms);
    }
    const auto result = run->wait();
    expect_every_row_written(result);
    if (mode.empty() || mode[0] != "--batch-size") {
      EXPECT_THAT(
          result.out,
          HasSubstr(
              "a pooler that hands out server sessions per transaction; each connection carries one row at a time"));
    }
  }
}

// An outage past the budget: the waiting rows fail and the run finishes, and its end says why they
// failed, grouped by cause, in the log and in the report; with --max-failed-rows the run fails.
TEST_F(DatabaseFaultsTest, OutageLongerThanTheBudgetFailsTheWaitingRowsAndFinishes) {
  const std::string report_path = ::testing::TempDir() + db::testing::unique_name("outage") + ".json";
  const struct {
    std::vector<std::string> options;
    int status;
  } cases[] = {{{}, 0}, {{"--max-failed-rows", "0"}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    admin_->exec("TRUNCATE mint_accounts");
    auto options = c.options;
    options.insert(options.end(), {"--db-retry-seconds", "2", "--report", report_path});
    auto run = start_backfill(options);
    ASSERT_TRUE(wait_for_rows(300));
    server_->halt();
    const auto result = run->wait();
    server_->resume();
    admin_ = std::make_unique<AdminConnection>(server_->url());
    ASSERT_EQ(result.status, c.status) << result.err;
    const auto s = summary_of(result);
    EXPECT_EQ(s.processed, kAccounts);
    EXPECT_GT(s.failed, 0u);
    EXPECT_EQ(s.inserted + s.failed, kAccounts);
    EXPECT_EQ(rows(), s.inserted);
    EXPECT_THAT(result.out, HasSubstr("database connection lost; retrying for up to 2 s"));
    EXPECT_THAT(result.out, HasSubstr("failed processing account: failed to get postgres client from pool"));

    // The causes' rows add up to the failed rows, the main one first, with the server's absence
    // in libpq's words and the address of its first row.
    const auto report = boost::json::parse(db::testing::read_file(report_path)).as_object();
    EXPECT_EQ(report.at("exit_status").as_int64(), c.status);
    EXPECT_EQ(report.at("rows_failed").to_number<std::uint64_t>(), s.failed);
    const auto& causes = report.at("failed_causes").as_array();
    ASSERT_FALSE(causes.empty());
    std::uint64_t rows_of_causes = 0;
    for (const auto& cause : causes) {
      rows_of_causes += cause.at("rows").to_number<std::uint64_t>();
      const std::string words(cause.at("cause").as_string());
      const std::string first(cause.at("first_address").as_string());
      EXPECT_THAT(result.out,
                  HasSubstr(fmt::format(" WARN backfill_mint_accounts: failed rows by cause: {} {}: {}",
                                        cause.at("rows").to_number<std::uint64_t>(),
                                        cause.at("rows").to_number<std::uint64_t>() == 1 ? "row" : "rows", words)));
      EXPECT_EQ(admin_->scalar("SELECT count(*) FROM mint_accounts WHERE program_derived_address = '" + first + "'"),
                "0")
          << first << " failed";
    }
    EXPECT_EQ(rows_of_causes, s.failed);
    const std::string main(causes[0].at("cause").as_string());
    EXPECT_THAT(main, HasSubstr("failed to get postgres client from pool: "));
    EXPECT_THAT(std::string(report.at("cause").as_string()), HasSubstr(main));
    if (c.status == 3) {
      EXPECT_THAT(result.err, StartsWith(fmt::format("Error: {} rows failed, more than --max-failed-rows 0 allows\n\n"
                                                     "Caused by:\n",
                                                     s.failed)));
      EXPECT_THAT(result.err, HasSubstr(main));
      EXPECT_THAT(std::string(report.at("cause").as_string()), StartsWith("Error: "));
    } else {
      EXPECT_EQ(result.err, "");
    }
  }
  std::filesystem::remove(report_path);
}

TEST_F(DatabaseFaultsTest, WithoutARetryBudgetARestartFailsRowsAsBefore) {
  auto run = start_backfill({"--db-retry-seconds", "0"});
  ASSERT_TRUE(wait_for_rows(300));
  server_->restart();
  const auto result = run->wait();
  ASSERT_EQ(result.status, 0) << result.err;
  const auto s = summary_of(result);
  EXPECT_EQ(s.processed, kAccounts);
  EXPECT_GT(s.failed, 0u);
  EXPECT_EQ(s.inserted + s.failed, kAccounts);
  EXPECT_EQ(rows(), s.inserted);
  EXPECT_THAT(result.out, Not(HasSubstr("retrying")));
}

// A row the server refuses fails alone and is sent once; a row whose write ends its own server
// process is sent a few times and then fails alone. Every attempt takes a number from a sequence,
// which no rollback gives back.
TEST_F(DatabaseFaultsTest, PoisonRowsFailAloneAfterTheirAttempts) {
  const auto refused = std::string(accounts_[10].address.to_base58().view());
  const auto killing = std::string(accounts_[20].address.to_base58().view());
  admin_->exec(
      "CREATE SEQUENCE refused_attempts; CREATE SEQUENCE killing_attempts;"
      "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.program_derived_address = '" +
      refused +
      "' THEN PERFORM nextval('refused_attempts'); RAISE EXCEPTION 'refused row'; END IF; "
      "IF NEW.program_derived_address = '" +
      killing +
      "' THEN PERFORM nextval('killing_attempts'); PERFORM pg_terminate_backend(pg_backend_pid()); "
      "PERFORM pg_sleep(1); END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER poison BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION poison()");
  const auto result = start_backfill()->wait();
  ASSERT_EQ(result.status, 0) << result.err;
  const auto s = summary_of(result);
  EXPECT_EQ(s.processed, kAccounts);
  EXPECT_EQ(s.inserted, kAccounts - 2);
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(rows(), kAccounts - 2);
  EXPECT_EQ(admin_->scalar("SELECT last_value FROM refused_attempts"), "1");
  EXPECT_EQ(admin_->scalar("SELECT last_value FROM killing_attempts"), "4");
  EXPECT_EQ(admin_->scalar("SELECT count(*) FROM mint_accounts WHERE program_derived_address IN ('" + refused + "', '" +
                           killing + "')"),
            "0");
  const auto warning = std::string(
      " WARN backfill_mint_accounts: failed processing account: failed inserting mint "
      "account db\n");
  std::size_t warnings = 0;
  for (auto at = result.out.find(warning); at != std::string::npos; at = result.out.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u) << result.out;
}

// A row whose write ends its own server process ends at most four sessions, counted per row
// across its sends (in batch mode those of the batches it travels in too), whatever the number of
// writers; its batch-mates are written, so both modes end with the same counts.
TEST_F(DatabaseFaultsTest, ARowThatEndsItsSessionEndsAtMostFourInEveryModeAndConcurrency) {
  const auto killing = std::string(accounts_[1234].address.to_base58().view());
  admin_->exec(
      "DROP TRIGGER slow_row ON mint_accounts; CREATE SEQUENCE killing_attempts;"
      "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.program_derived_address = '" +
      killing +
      "' THEN PERFORM nextval('killing_attempts'); PERFORM pg_terminate_backend(pg_backend_pid()); "
      "PERFORM pg_sleep(1); END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER poison BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION poison()");
  struct Mode {
    const char* name;
    std::vector<std::string> options;
  };
  const Mode modes[] = {{"per row", {}}, {"batches of 1000", {"--batch-size", "1000"}}};
  for (const auto& mode : modes) {
    // With 128 at once, a connection carries eight rows at a time.
    for (const char* concurrency : {"8", "16", "32", "128"}) {
      admin_->exec("TRUNCATE mint_accounts; ALTER SEQUENCE killing_attempts RESTART");
      auto options = mode.options;
      options.insert(options.end(), {"--concurrency", concurrency});
      const auto result = start_backfill(options)->wait();
      const std::string run = std::string(mode.name) + ", concurrency " + concurrency;
      ASSERT_EQ(result.status, 0) << run << result.err;
      const auto s = summary_of(result);
      const auto sessions_ended =
          std::stoi(*admin_->scalar("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM killing_attempts"));
      EXPECT_EQ(s.processed, kAccounts) << run;
      EXPECT_EQ(s.inserted, kAccounts - 1)
          << run << ": " << s.failed << " failed, " << sessions_ended << " sessions ended";
      EXPECT_EQ(s.failed, 1u) << run;
      EXPECT_EQ(rows(), kAccounts - 1) << run;
      EXPECT_GE(sessions_ended, 1) << run;
      EXPECT_LE(sessions_ended, 4) << run;
      EXPECT_EQ(admin_->scalar("SELECT count(*) FROM mint_accounts WHERE program_derived_address = '" + killing + "'"),
                "0")
          << run;
    }
  }
}

// Ctrl-C: no new write starts, the statements under way are answered, status 130; nothing is
// written after the command has ended.
TEST_F(DatabaseFaultsTest, InterruptedRunStartsNoNewWriteAndEndsPromptly) {
  for (const char* batch_size : {"0", "50"}) {
    admin_->exec("TRUNCATE mint_accounts");
    auto run = start_backfill({"--batch-size", batch_size});
    ASSERT_TRUE(wait_for_rows(300));
    const auto signalled = std::chrono::steady_clock::now();
    run->signal(SIGINT);
    const auto result = run->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s) << batch_size;
    EXPECT_EQ(result.status, 130) << batch_size;
    EXPECT_THAT(result.out, Not(HasSubstr("Backfill finished"))) << batch_size;
    const auto at_exit = rows();
    EXPECT_LT(at_exit, kAccounts) << batch_size;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rows(), at_exit) << batch_size;
    expect_rows_exact();
  }
}

TEST_F(DatabaseFaultsTest, SigtermWhileWaitingForTheServerEndsTheRunPromptly) {
  auto run = start_backfill();
  ASSERT_TRUE(wait_for_rows(300));
  server_->halt();
  std::this_thread::sleep_for(1s);
  const auto signalled = std::chrono::steady_clock::now();
  run->signal(SIGTERM);
  const auto result = run->wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  server_->resume();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_LT(took, 2s);
}

// A server with few connection slots against 32 writers: the command goes on with the connections
// it gets, whatever the server's words for its limit, and loses no row. The other clients of the
// server are gone during the run, as a scheduled run may find it.
TEST_F(DatabaseFaultsTest, ServerWithFewConnectionSlotsGetsEveryRow) {
  admin_->exec(
      "DROP TRIGGER slow_row ON mint_accounts; CREATE ROLE writer LOGIN PASSWORD 'writer-pw';"
      "GRANT INSERT, UPDATE, SELECT ON mint_accounts TO writer");
  auto as_writer = TestUrl::parse(server_->url());
  as_writer.user = "writer";
  as_writer.password = "writer-pw";
  const struct {
    const char* max_connections;
    const char* reserved;
    bool writer;
    std::vector<std::string> options;
    const char* warning;
  } cases[] = {
      {"5", "0", false, {}, "(sorry, too many clients already); going on with 5"},
      {"5",
       "0",
       false,
       {"--batch-size", "50", "--concurrency", "32"},
       "(sorry, too many clients already); going on with 5"},
      {"3", "0", false, {}, "(sorry, too many clients already); going on with 3"},
      {"3",
       "0",
       false,
       {"--batch-size", "50", "--concurrency", "32"},
       "(sorry, too many clients already); going on with 3"},
      {"5",
       "2",
       true,
       {},
       "(remaining connection slots are reserved for non-replication superuser connections); going on with 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max_connections {}, {} reserved{} {}", c.max_connections, c.reserved,
                             c.writer ? ", as a plain role" : "", fmt::join(c.options, " ")));
    admin_.reset();
    server_->configure({fmt::format("max_connections = {}", c.max_connections),
                        fmt::format("superuser_reserved_connections = {}", c.reserved)});
    AdminConnection(server_->url()).exec("TRUNCATE mint_accounts");
    const auto result = start_backfill(c.options, c.writer ? std::optional(as_writer.str()) : std::nullopt)->wait();
    expect_every_row_written(result);
    // One warning, however many connections the server refused.
    const auto warned = warnings(result.out);
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
    EXPECT_THAT(warned,
                HasSubstr(fmt::format(" WARN backfill_mint_accounts::pg_pool: the server refused more connections {}\n",
                                      c.warning)));
  }
  admin_ = std::make_unique<AdminConnection>(server_->url());
}

// Behind the poolers operators run, every row the run counts is in the table: pgpool-II in raw
// mode with its connection cache (which may leave a fresh session inside a transaction of its
// own, whose rows it rolls back when the session goes), and pgbouncer in transaction mode.
TEST_F(DatabaseFaultsTest, BehindAPoolerEveryRowCountedIsCommitted) {
  admin_->exec("DROP TRIGGER slow_row ON mint_accounts");
  using Kind = db::testing::Pooler::Kind;
  const struct {
    const char* name;
    Kind kind;
    std::vector<std::string> options;
  } cases[] = {
      {"pgpool-II, per row", Kind::Pgpool, {}},
      {"pgpool-II, batches", Kind::Pgpool, {"--batch-size", "1000"}},
      {"pgbouncer, per row", Kind::Pgbouncer, {}},
      {"pgbouncer, batches", Kind::Pgbouncer, {"--batch-size", "1000", "--skip-unchanged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admin_->exec("TRUNCATE mint_accounts");
    const db::testing::Pooler pooler(c.kind, *server_);
    const auto result = start_backfill(c.options, pooler.url())->wait();
    expect_every_row_written(result);
    EXPECT_EQ(warnings(result.out), "");
  }
}

// A pooler that has no client slot left for one more connection limits the pool as the server's
// own "too many clients" does: the run goes on with the connections it has and writes every row,
// with one warning naming the pooler's words and the ceiling.
TEST_F(DatabaseFaultsTest, APoolersClientLimitIsAConnectionCeiling) {
  admin_->exec("DROP TRIGGER slow_row ON mint_accounts");
  using Kind = db::testing::Pooler::Kind;
  const struct {
    const char* name;
    Kind kind;
    std::vector<std::string> settings;
    std::vector<std::string> options;
    const char* words;
  } cases[] = {
      {"pgbouncer, per row",
       Kind::Pgbouncer,
       {"max_client_conn = 4"},
       {"--concurrency", "32"},
       "(no more connections allowed (max_client_conn)); going on with "},
      {"pgbouncer, batches",
       Kind::Pgbouncer,
       {"max_client_conn = 4"},
       {"--batch-size", "50", "--concurrency", "32"},
       "(no more connections allowed (max_client_conn)); going on with "},
      {"pgpool-II",
       Kind::Pgpool,
       {"num_init_children = 4", "reserved_connections = 1"},
       {"--concurrency", "32"},
       "(Sorry, too many clients already); going on with "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admin_->exec("TRUNCATE mint_accounts");
    const db::testing::Pooler pooler(c.kind, *server_, c.settings);
    const auto result = start_backfill(c.options, pooler.url())->wait();
    expect_every_row_written(result);
    const auto warned = warnings(result.out);
    EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
    EXPECT_THAT(warned, HasSubstr(std::string(" WARN backfill_mint_accounts::pg_pool: the server refused more "
                                              "connections ") +
                                  c.words));
  }
}

// A primary with a hot standby, as a failover leaves them. Each test has both servers.
class StandbyTest : public DatabaseFaultsTest {
 protected:
  void SetUp() override {
    DatabaseFaultsTest::SetUp();
    if (IsSkipped()) return;
    standby_ = std::make_unique<PrivateCluster>(PrivateCluster::StandbyOf{*server_});
  }
  void TearDown() override {
    standby_.reset();
    DatabaseFaultsTest::TearDown();
  }

  // postgresql://postgres:pw@127.0.0.1:<first>,127.0.0.1:<second>/data_service
  static std::string both(const PrivateCluster& first, const PrivateCluster& second) {
    auto url = TestUrl::parse(first.url());
    url.port = first.port() + ",127.0.0.1:" + second.port();
    return url.str();
  }

  // The run may end before the replica has replayed every row; its own count is what it wrote.
  std::unique_ptr<PrivateCluster> standby_;
};

// A URL that names only a standby ends the check with status 101 and words that say why, once
// --db-retry-seconds are spent, before the node is asked for anything.
TEST_F(StandbyTest, AStandbyOnlyUrlEndsTheCheckWithTheReason) {
  const auto result = start_backfill({"--db-retry-seconds", "4"}, standby_->url())->wait();
  EXPECT_EQ(result.status, 101) << result.err;
  EXPECT_THAT(result.err, StartsWith("Failed to connect to the database: the server is in recovery (a standby) and "
                                     "takes no writes"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_THAT(result.out, HasSubstr(" INFO backfill_mint_accounts::pg_pool: waiting for the database server to let a "
                                    "connection in (3 s so far, at most 4 s): the server is in recovery (a standby) "
                                    "and takes no writes\n"));
  EXPECT_EQ(node_->request_count(), 0u);
}

// A URL whose first host is a standby, without target_session_attrs: every row goes to the primary.
TEST_F(StandbyTest, AMultiHostUrlWhoseFirstHostIsAStandbyWritesOnThePrimary) {
  admin_->exec("DROP TRIGGER slow_row ON mint_accounts");
  for (const char* batch_size : {"0", "1000"}) {
    SCOPED_TRACE(batch_size);
    admin_->exec("TRUNCATE mint_accounts");
    const auto result = start_backfill({"--batch-size", batch_size}, both(*standby_, *server_))->wait();
    expect_every_row_written(result);
    EXPECT_EQ(warnings(result.out), "");
  }
}

// The primary is demoted mid-run (it comes back as a standby) and the standby is promoted a few
// seconds later: the rows wait for the new primary and none is lost or refused for good.
TEST_F(StandbyTest, APrimaryDemotedMidRunWithTheStandbyPromotedLaterLosesNoRow) {
  auto run = start_backfill({}, both(*server_, *standby_));
  ASSERT_TRUE(wait_for_rows(300));
  server_->demote();
  std::this_thread::sleep_for(3s);
  standby_->promote();
  const auto result = run->wait();
  ASSERT_EQ(result.status, 0) << result.err;
  const auto s = summary_of(result);
  EXPECT_EQ(s.processed, kAccounts);
  EXPECT_EQ(s.inserted, kAccounts) << warnings(result.out);
  EXPECT_EQ(s.failed, 0u);
  // The new primary holds every row: those written before the demotion came by replication.
  AdminConnection promoted(standby_->url());
  EXPECT_EQ(promoted.scalar("SELECT count(*) FROM mint_accounts"), std::to_string(kAccounts));
  EXPECT_THAT(result.out, HasSubstr("database connection lost; retrying for up to 60 s"));
  EXPECT_THAT(result.out, HasSubstr("database connection is back after "));
  EXPECT_THAT(result.out, Not(HasSubstr("failed processing account")));
}

// A run that starts while no host takes writes (the primary demoted, the standby not promoted) is
// waited out as it would be mid-run: the primary promoted 5 s later, the run ends 0 and exact.
TEST_F(StandbyTest, ARunStartedWhileNoHostTakesWritesWaitsForThePromotion) {
  admin_->exec("DROP TRIGGER slow_row ON mint_accounts");
  admin_.reset();
  server_->demote();
  auto run = start_backfill({}, both(*server_, *standby_));
  std::this_thread::sleep_for(5s);
  server_->promote();
  admin_ = std::make_unique<AdminConnection>(server_->url());
  const auto result = run->wait();
  expect_every_row_written(result);
  EXPECT_THAT(result.out, HasSubstr(" WARN backfill_mint_accounts::pg_pool: database not ready ("));
  EXPECT_THAT(result.out, HasSubstr("session is read-only"));
  EXPECT_THAT(result.out, HasSubstr("INFO backfill_mint_accounts::pg_pool: database connection is back after "));
}

// Sessions made read-only mid-run (SQLSTATE 25006 for every write, a new session found read-only)
// are a lost server: the rows wait and are written once the server takes writes again.
TEST_F(DatabaseFaultsTest, ReadOnlySessionsMidRunAreWaitedOut) {
  for (const char* batch_size : {"0", "50"}) {
    SCOPED_TRACE(batch_size);
    admin_->exec("TRUNCATE mint_accounts");
    auto run = start_backfill({"--batch-size", batch_size});
    ASSERT_TRUE(wait_for_rows(300));
    admin_->exec("ALTER SYSTEM SET default_transaction_read_only = on");
    admin_->exec("SELECT pg_reload_conf()");
    std::this_thread::sleep_for(2s);
    admin_->exec("SET default_transaction_read_only = off");
    admin_->exec("ALTER SYSTEM RESET default_transaction_read_only");
    admin_->exec("SELECT pg_reload_conf()");
    const auto result = run->wait();
    expect_every_row_written(result);
    EXPECT_THAT(result.out, HasSubstr("database connection lost; retrying for up to 60 s"));
    EXPECT_THAT(result.out, HasSubstr("database connection is back after "));
  }
}

class StalledPathTest : public DatabaseFaultsTest {
 protected:
  void SetUp() override {
    DatabaseFaultsTest::SetUp();
    if (IsSkipped()) return;
    auto url = TestUrl::parse(server_->url());
    proxy_ = std::make_unique<FlakyProxy>(static_cast<std::uint16_t>(std::stoi(url.port)));
    url.port = std::to_string(proxy_->port());
    through_proxy_ = url.with("sslmode", "disable").str();
  }
  void TearDown() override {
    proxy_.reset();
    DatabaseFaultsTest::TearDown();
  }

  std::unique_ptr<FlakyProxy> proxy_;
  std::string through_proxy_;
};

// A path that takes connections and forwards nothing before the check: status 101 with the
// cause once the retry budget is spent, each attempt ending at the URL's own connect_timeout
// where it sets one.
TEST_F(StalledPathTest, AtStartTheCheckEndsWithinItsBoundsWithTheCause) {
  proxy_->set_mode(FlakyProxy::Mode::Stall);
  const struct {
    std::vector<std::string> options;
    std::string url;
    const char* cause;
    const char* info;
  } cases[] = {
      {{"--db-retry-seconds", "4"},
       through_proxy_,
       "Failed to connect to the database: the server let no connection in within 4 s\n",
       "INFO backfill_mint_accounts::pg_pool: waiting for the database server to let a connection in (3 s so far, "
       "at most 4 s)\n"},
      // Each attempt ends at the URL's connect_timeout; a server that lets none in is waited for.
      {{"--db-retry-seconds", "5"},
       TestUrl::parse(through_proxy_).with("connect_timeout", "2").str(),
       "failed: timeout expired",
       "waiting for the database server to let a connection in (3 s so far, at most 5 s): connection to server at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + fmt::format("{}", fmt::join(c.options, " ")));
    const auto result = start_backfill(c.options, c.url)->wait();
    EXPECT_EQ(result.status, 101) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.cause));
    if (c.info != nullptr) {
      EXPECT_THAT(result.out, HasSubstr(c.info));
    }
    EXPECT_THAT(result.out, Not(HasSubstr("Fetched")));
  }
}

// A path that stops forwarding mid-run for longer than the stall bound: the statements under way
// are given up, and every row is written on fresh connections once the path is back.
TEST_F(StalledPathTest, MidRunTheRowsAreWrittenOnceThePathIsBack) {
  for (const char* batch_size : {"0", "50"}) {
    SCOPED_TRACE(batch_size);
    admin_->exec("TRUNCATE mint_accounts");
    auto run = start_backfill({"--db-stall-seconds", "1", "--db-retry-seconds", "30", "--batch-size", batch_size},
                              TestUrl::parse(through_proxy_).with("connect_timeout", "2").str());
    ASSERT_TRUE(wait_for_rows(300));
    proxy_->set_mode(FlakyProxy::Mode::Stall);
    std::this_thread::sleep_for(3s);
    proxy_->set_mode(FlakyProxy::Mode::Forward);
    const auto result = run->wait();
    expect_every_row_written(result);
    EXPECT_THAT(result.out, HasSubstr("database connection lost; retrying for up to 30 s (no answer from the server in "
                                      "1 s; the connection was given up)"));
    EXPECT_THAT(result.out, HasSubstr("database connection is back after "));
  }
}

// A path that stays dead past the retry budget: the waiting rows fail, and the run ends by itself.
TEST_F(StalledPathTest, MidRunAPathThatStaysDeadFailsTheRowsWhenTheBudgetIsSpent) {
  auto run = start_backfill({"--db-stall-seconds", "1", "--db-retry-seconds", "3"},
                            TestUrl::parse(through_proxy_).with("connect_timeout", "2").str());
  ASSERT_TRUE(wait_for_rows(300));
  proxy_->set_mode(FlakyProxy::Mode::Stall);
  const auto result = run->wait();
  proxy_.reset();  // what it held back never reaches the server
  ASSERT_EQ(result.status, 0) << result.err;
  const auto s = summary_of(result);
  EXPECT_EQ(s.processed, kAccounts);
  EXPECT_GT(s.failed, 0u);
  EXPECT_EQ(s.inserted + s.failed, kAccounts);
  // A statement the server ran before the path died may count as failed: it was never answered.
  EXPECT_GE(rows(), s.inserted);
  EXPECT_THAT(result.out, HasSubstr("no answer from the server in 1 s"));
  EXPECT_THAT(result.out, HasSubstr("failed processing account"));
}

}  // namespace
}  // namespace ds::backfill
