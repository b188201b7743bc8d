// What a scheduled run needs, end to end against the node double and the test server: the table
// mirrors the reply (--prune and its guard), the run report in both forms however the run ends, and
// node calls tried again (--rpc-retries).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "command/command_fixture.hpp"
#include "node_double/node_double.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/prometheus_text.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"

namespace ds::backfill {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using ds::testing::read_file;
using ::testing::HasSubstr;
using testing::kBinary;
using ::testing::Not;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

constexpr std::uint64_t kAccounts = 300;

std::unique_ptr<NodeDouble> start_node(std::vector<Reply> script = {}, Reply reply = Reply::generated()) {
  NodeDoubleConfig config;
  config.accounts.accounts = kAccounts;
  config.accounts.non_mint_share = 0.1;
  config.script = std::move(script);
  config.reply = std::move(reply);
  return testing::start_node(std::move(config));
}

class ScheduledRunTest : public testing::ReportedRunTest {
 protected:
  ScheduledRunTest() : ReportedRunTest("scheduled") {}

  // Rows of mints the reply does not hold: closed on chain since an earlier run.
  std::set<std::string> add_closed_mints(std::size_t count) const {
    std::set<std::string> added;
    for (std::size_t i = 0; i < count; ++i) {
      const auto address = fmt::format("Closed{:04}", i);
      db_->exec("INSERT INTO mint_accounts (program_derived_address, version, bytes) VALUES ('" + address +
                "', 1, '\\x01')");
      added.insert(address);
    }
    return added;
  }

  std::map<std::string, double> prom_report(const std::string& name) const {
    std::map<std::string, double> values;
    for (const auto& sample :
         ds::testing::samples_of(ds::testing::read_prometheus(read_file(report_dir_ + "/" + name)))) {
      auto key = sample.name;
      for (const auto& [label, value] : sample.labels) key += "{" + label + "=" + value + "}";
      values[key] = sample.value;
    }
    return values;
  }
};

// The rows of mints missing from the reply go, and only they, in every mode; the rows of the
// reply's mints stay.
TEST_F(ScheduledRunTest, PruneRemovesExactlyTheRowsOfMintsMissingFromTheReply) {
  const auto node = start_node();
  const auto mints = node->stats().mints;
  const std::vector<std::vector<std::string>> modes = {{}, {"--batch-size", "50"}, {"--mints-only"}};
  for (const auto& mode : modes) {
    db_->exec("TRUNCATE mint_accounts");
    auto first = backfill(node->url(), mode);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto reply_mints = stored();
    ASSERT_EQ(reply_mints.size(), mints);
    add_closed_mints(mints / 20);
    auto args = mode;
    args.insert(args.end(), {"--prune", "--report", report_dir_ + "/prune.json"});
    const auto result = backfill(node->url(), args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(stored(), reply_mints) << fmt::format("{}", fmt::join(mode, " "));
    EXPECT_THAT(result.out, HasSubstr(fmt::format("Pruned {} rows of mints the reply did not hold ({} rows were in "
                                                  "the table)",
                                                  mints / 20, mints + mints / 20)));
    EXPECT_EQ(json_report("prune.json").at("rows_pruned").as_int64(), static_cast<std::int64_t>(mints / 20));
  }
}

// Up to the limit's share of the table goes; one row more and nothing goes, with one warning, and
// the run still ends with status 0.
TEST_F(ScheduledRunTest, PruneGuardHoldsAtTheLimit) {
  const auto node = start_node();
  const auto mints = node->stats().mints;
  ASSERT_EQ(backfill(node->url()).status, 0);
  const auto reply_mints = stored();
  // At most 10 %: closed * 100 <= 10 * (mints + closed), so closed <= mints / 9.
  const auto at_limit = mints / 9;
  auto closed = add_closed_mints(at_limit + 1);
  const auto over = backfill(node->url(), {"--prune"});
  ASSERT_EQ(over.status, 0) << over.err;
  EXPECT_THAT(over.out, HasSubstr(fmt::format("WARN backfill_mint_accounts: not pruning: {} of the {} rows in the "
                                              "table are of mints the reply did not hold, more than --prune-limit "
                                              "10% allows; nothing was deleted",
                                              at_limit + 1, mints + at_limit + 1)));
  EXPECT_EQ(stored().size(), mints + at_limit + 1);
  db_->exec(fmt::format("DELETE FROM mint_accounts WHERE program_derived_address = 'Closed{:04}'", at_limit));
  const auto at = backfill(node->url(), {"--prune"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_EQ(stored(), reply_mints);
  // A higher limit lets more go.
  add_closed_mints(at_limit + 1);
  ASSERT_EQ(backfill(node->url(), {"--prune", "--prune-limit", "20"}).status, 0);
  EXPECT_EQ(stored(), reply_mints);
}

// A run with a failed row, a failed fetch or a signal deletes nothing.
TEST_F(ScheduledRunTest, NothingIsPrunedAfterAFailedRowAFailedFetchOrASignal) {
  const auto node = start_node();
  ASSERT_EQ(backfill(node->url()).status, 0);
  const auto closed = add_closed_mints(3);
  const auto everything = stored();

  db_->exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF right(NEW.program_derived_address, "
      "1) = 'A' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse BEFORE UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION refuse()");
  const auto failed_row = backfill(node->url(), {"--prune", "--report", report_dir_ + "/failed-row.json"});
  ASSERT_EQ(failed_row.status, 0) << failed_row.err;
  EXPECT_THAT(failed_row.out, HasSubstr("WARN backfill_mint_accounts: not pruning: "));
  EXPECT_EQ(stored(), everything);
  EXPECT_EQ(json_report("failed-row.json").at("rows_pruned").as_int64(), 0);
  db_->exec("DROP TRIGGER refuse ON mint_accounts");

  const auto broken = start_node({}, Reply::fixed(500, "{}"));
  EXPECT_EQ(backfill(broken->url(), {"--prune"}).status, 1);
  EXPECT_EQ(stored(), everything);

  db_->exec(
      "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.01); RETURN NEW; END $$;"
      "CREATE TRIGGER slow BEFORE UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION slow()");
  db_->exec("UPDATE mint_accounts SET db_updated_at = '2000-01-01'");
  auto options = testing::command_options();
  ds::testing::RunningProcess run(
      {kBinary, "--rpc-url", node->url(), "--database-url", url_, "--concurrency", "2", "--prune"}, options);
  while (std::stoi(*db_->scalar("SELECT count(*) FROM mint_accounts WHERE db_updated_at > '2001-01-01'")) < 20) {
    std::this_thread::sleep_for(10ms);
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait().status, 128 + SIGTERM);
  EXPECT_EQ(stored(), everything);
}

// The report says how the run ended, field by field, in both forms: after a success, a failed
// fetch, a database that cannot be reached (101) and SIGTERM.
TEST_F(ScheduledRunTest, TheReportSaysHowTheRunEndedInBothForms) {
  const auto node = start_node();
  const auto mints = node->stats().mints;
  const auto json_path = report_dir_ + "/run.json";
  const auto prom_path = report_dir_ + "/run.prom";

  for (const auto& path : {json_path, prom_path}) {
    const auto ok = backfill(node->url(), {"--skip-unchanged", "--report", path});
    ASSERT_EQ(ok.status, 0) << ok.err;
  }
  const auto report = json_report("run.json");
  EXPECT_EQ(report.at("exit_status").as_int64(), 0);
  EXPECT_TRUE(report.at("cause").is_null());
  EXPECT_EQ(report.at("accounts_fetched").as_int64(), static_cast<std::int64_t>(kAccounts));
  EXPECT_EQ(report.at("mints").as_int64(), static_cast<std::int64_t>(mints));
  EXPECT_EQ(report.at("rows_written").as_int64(), static_cast<std::int64_t>(mints));
  EXPECT_EQ(report.at("rows_changed").as_int64(), static_cast<std::int64_t>(mints));  // a new table
  EXPECT_EQ(report.at("rows_failed").as_int64(), 0);
  EXPECT_EQ(report.at("accounts_skipped").as_int64(), static_cast<std::int64_t>(kAccounts - mints));
  EXPECT_TRUE(report.at("rows_pruned").is_null());
  EXPECT_EQ(report.at("context_slot").as_int64(), 1000);
  EXPECT_GT(report.at("received_bytes").as_int64(), 100'000);
  // Rows written over the write phase, as a reader of the report computes it (to the last units
  // of a double: Boost.JSON's reading of a number may be a unit in the last place off).
  EXPECT_GT(report.at("rows_per_second").to_number<double>(), 0);
  EXPECT_DOUBLE_EQ(report.at("rows_per_second").to_number<double>(),
                   static_cast<double>(mints) / report.at("phases").at("write").to_number<double>());
  double phases_seconds = 0;
  for (const auto& phase : report.at("phases").as_object()) phases_seconds += phase.value().to_number<double>();
  EXPECT_GE(report.at("duration_seconds").to_number<double>(), phases_seconds);
  EXPECT_EQ(report.at("database_outages").as_int64(), 0);
  EXPECT_EQ(report.at("node_retries").as_int64(), 0);
  EXPECT_TRUE(report.at("failed_causes").as_array().empty());
  EXPECT_EQ(report.at("dry_run").as_bool(), false);
  std::vector<std::string> phases;
  for (const auto& phase : report.at("phases").as_object()) {
    phases.emplace_back(phase.key());
    EXPECT_GE(phase.value().to_number<double>(), 0);
  }
  EXPECT_THAT(phases, ::testing::ElementsAre("check", "fetch", "write"));
  EXPECT_LT(report.at("start_time").as_string(), report.at("end_time").as_string());

  // The second run found every row as it was.
  auto prom = prom_report("run.prom");
  EXPECT_EQ(prom["backfill_mint_accounts_exit_status"], 0);
  EXPECT_EQ(prom["backfill_mint_accounts_rows_written"], static_cast<double>(mints));
  EXPECT_EQ(prom["backfill_mint_accounts_rows_changed"], 0);
  EXPECT_EQ(prom["backfill_mint_accounts_accounts_fetched"], static_cast<double>(kAccounts));
  EXPECT_EQ(prom["backfill_mint_accounts_context_slot"], 1000);
  EXPECT_EQ(prom.count("backfill_mint_accounts_rows_pruned"), 0u);
  EXPECT_EQ(prom.count("backfill_mint_accounts_phase_duration_seconds{phase=write}"), 1u);
  EXPECT_GT(prom["backfill_mint_accounts_end_time_seconds"], prom["backfill_mint_accounts_start_time_seconds"]);

  // A failed fetch: status 1, the cause, nothing written.
  const auto broken = start_node({}, Reply::fixed(404, "no such thing"));
  for (const auto& path : {json_path, prom_path}) EXPECT_EQ(backfill(broken->url(), {"--report", path}).status, 1);
  const auto failed = json_report("run.json");
  EXPECT_EQ(failed.at("exit_status").as_int64(), 1);
  EXPECT_THAT(std::string(failed.at("cause").as_string()),
              HasSubstr("failed to fetch program accounts for vmx_token_2022"));
  EXPECT_EQ(failed.at("rows_written").as_int64(), 0);
  EXPECT_TRUE(failed.at("context_slot").is_null());
  prom = prom_report("run.prom");
  EXPECT_EQ(prom["backfill_mint_accounts_exit_status"], 1);
  EXPECT_EQ(prom["backfill_mint_accounts_rows_written"], 0);

  // A database that refuses the login: status 101, its words, no password.
  auto wrong = db::testing::TestUrl::parse(url_);
  wrong.password = "Wr0ngSecret";
  for (const auto& path : {json_path, prom_path}) {
    const std::vector<std::string> argv = {
        kBinary, "--rpc-url", node->url(), "--database-url", wrong.str(), "--report", path, "--db-retry-seconds", "0"};
    auto options = testing::command_options();
    EXPECT_EQ(ds::testing::run_process(argv, options).status, 101);
  }
  const auto refused = json_report("run.json");
  EXPECT_EQ(refused.at("exit_status").as_int64(), 101);
  EXPECT_THAT(std::string(refused.at("cause").as_string()), HasSubstr("password authentication failed"));
  EXPECT_THAT(read_file(json_path), Not(HasSubstr("Wr0ngSecret")));
  EXPECT_THAT(refused.at("phases").as_object().if_contains("fetch"), ::testing::IsNull());
  EXPECT_EQ(prom_report("run.prom")["backfill_mint_accounts_exit_status"], 101);

  // SIGTERM while writing: 143, the rows written so far.
  db_->exec(
      "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.01); RETURN NEW; END $$;"
      "CREATE TRIGGER slow BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION slow()");
  for (const auto& path : {json_path, prom_path}) {
    db_->exec("TRUNCATE mint_accounts");
    auto options = testing::command_options();
    ds::testing::RunningProcess run(
        {kBinary, "--rpc-url", node->url(), "--database-url", url_, "--concurrency", "2", "--report", path}, options);
    while (std::stoi(*db_->scalar("SELECT count(*) FROM mint_accounts")) < 20) std::this_thread::sleep_for(10ms);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait().status, 128 + SIGTERM);
  }
  const auto stopped = json_report("run.json");
  EXPECT_EQ(stopped.at("exit_status").as_int64(), 143);
  EXPECT_EQ(stopped.at("cause").as_string(), "interrupted by a signal");
  EXPECT_GE(stopped.at("rows_written").as_int64(), 20);
  EXPECT_LT(stopped.at("rows_written").as_int64(), static_cast<std::int64_t>(mints));
  EXPECT_EQ(stopped.at("accounts_fetched").as_int64(), static_cast<std::int64_t>(kAccounts));
  EXPECT_TRUE(stopped.at("phases").as_object().contains("write"));
  prom = prom_report("run.prom");
  EXPECT_EQ(prom["backfill_mint_accounts_exit_status"], 143);
  EXPECT_GE(prom["backfill_mint_accounts_rows_written"], 20);
}

// The report is written as the run starts, saying it has not ended: a run killed outright leaves
// that one standing, not the previous run's, which would pass for this one's.
TEST_F(ScheduledRunTest, AKilledRunLeavesAReportThatSaysItNeverEnded) {
  const auto node = start_node();
  for (const char* name : {"killed.json", "killed.prom"}) {
    SCOPED_TRACE(name);
    const auto path = report_dir_ + "/" + name;
    db_->exec("TRUNCATE mint_accounts; DROP TRIGGER IF EXISTS slow ON mint_accounts");
    ASSERT_EQ(backfill(node->url(), {"--report", path}).status, 0);  // the previous night
    const auto previous = read_file(path);
    db_->exec(
        "TRUNCATE mint_accounts; CREATE OR REPLACE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(0.01); RETURN NEW; END $$;"
        "CREATE TRIGGER slow BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION slow()");
    auto options = testing::command_options();
    ds::testing::RunningProcess run(
        {kBinary, "--rpc-url", node->url(), "--database-url", url_, "--concurrency", "2", "--report", path}, options);
    while (std::stoi(*db_->scalar("SELECT count(*) FROM mint_accounts")) < 20) std::this_thread::sleep_for(10ms);
    const auto under_way = read_file(path);
    run.signal(SIGKILL);
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
    EXPECT_EQ(read_file(path), under_way) << "nothing written after the kill";
    if (std::string(name).ends_with(".json")) {
      const auto report = json_report(name);
      const auto before = json::parse(previous).as_object();
      EXPECT_TRUE(report.at("exit_status").is_null());
      EXPECT_TRUE(report.at("end_time").is_null());
      EXPECT_TRUE(report.at("duration_seconds").is_null());
      EXPECT_GT(report.at("start_time").as_string(), before.at("end_time").as_string());
    } else {
      auto prom = prom_report(name);
      EXPECT_EQ(prom.count("backfill_mint_accounts_exit_status"), 0u);
      EXPECT_EQ(prom.count("backfill_mint_accounts_end_time_seconds"), 0u);
      EXPECT_GT(prom["backfill_mint_accounts_start_time_seconds"], 0);
      EXPECT_THAT(previous, HasSubstr("\nbackfill_mint_accounts_exit_status 0\n"));
    }
  }
}

TEST_F(ScheduledRunTest, AReportPathThatCannotBeWrittenIsRefusedBeforeTheRun) {
  const auto node = start_node();
  const auto result = backfill(node->url(), {"--report", report_dir_ + "/missing/run.json"});
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err,
              HasSubstr("error: --report: cannot write the run report to " + report_dir_ + "/missing/run.json: "));
  EXPECT_EQ(node->request_count(), 0u);
}

// Another user's file at the report's path in a sticky directory (/tmp) could not be replaced at
// the end, and would be left as the run's report: the run does not start.
TEST_F(ScheduledRunTest, AReportPlantedInAStickyDirectoryIsRefusedBeforeTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const auto sticky = report_dir_ + "/tmp";
  std::filesystem::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const auto planted = sticky + "/backfill.json";
  std::ofstream(planted) << "{\"exit_status\":0,\"rows_failed\":0}\n";
  ASSERT_EQ(::chown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto node = start_node();
  const auto result = backfill(node->url(), {"--report", planted});
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("error: --report: cannot write the run report to " + planted +
                                    ": it belongs to another user (uid " + std::to_string(nobody->pw_uid) + ")"));
  EXPECT_EQ(read_file(planted), "{\"exit_status\":0,\"rows_failed\":0}\n");
  EXPECT_EQ(node->request_count(), 0u);
  EXPECT_TRUE(stored().empty());
}

// A spill directory that cannot take the file is found at the start, as a bad report path is,
// before the database is asked anything (a database that is not there makes no difference).
TEST_F(ScheduledRunTest, ASpillDirectoryThatCannotTakeTheFileIsRefusedBeforeTheRun) {
  const auto node = start_node();
  std::ofstream(report_dir_ + "/a-file") << "not a directory\n";
  for (const auto& dir : {report_dir_ + "/missing", report_dir_ + "/a-file"}) {
    for (const auto& database : {url_, std::string("postgresql://u@127.0.0.1:1/x")}) {
      const std::vector<std::string> argv = {kBinary,  "--rpc-url",   node->url(), "--database-url",
                                             database, "--spill-dir", dir};
      auto options = testing::command_options();
      const auto result = ds::testing::run_process(argv, options);
      EXPECT_EQ(result.status, 2) << dir << " " << result.err;
      EXPECT_THAT(result.err, HasSubstr("error: --spill-dir: cannot create a spill file in " + dir + ": "));
    }
  }
  auto options = testing::command_options();
  options.env["TMPDIR"] = report_dir_ + "/missing";
  const auto no_tmpdir = ds::testing::run_process({kBinary, "--rpc-url", node->url(), "--dry-run"}, options);
  EXPECT_EQ(no_tmpdir.status, 2) << no_tmpdir.err;
  EXPECT_THAT(no_tmpdir.err, HasSubstr("cannot create a spill file in " + report_dir_ + "/missing: "));
  EXPECT_EQ(node->request_count(), 0u);
}

// A closed terminal (SIGHUP) ends the run as SIGTERM does, report written, status 129; a run
// started with SIGHUP ignored (nohup) keeps going.
TEST(ScheduledRunSignals, SighupEndsTheRunWithItsReportUnlessIgnored) {
  const auto dir = ::testing::TempDir() + db::testing::unique_name("sighup");
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    std::chrono::milliseconds delay;
    int status;
  };
  const Case cases[] = {
      {"SIGHUP", {}, 10min, 128 + SIGHUP},
      {"SIGHUP under nohup", {"/usr/bin/nohup"}, 2s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDoubleConfig config;
    config.accounts.accounts = 10;
    config.reply = Reply::generated().delayed(c.delay);
    auto node = NodeDouble::start(config);
    ASSERT_TRUE(node.has_value());
    auto argv = c.wrapper;
    const auto report = dir + "/run.json";
    for (const auto& arg : {kBinary, std::string("--rpc-url"), (*node)->url(), std::string("--dry-run"),
                            std::string("--report"), report}) {
      argv.push_back(arg);
    }
    auto options = testing::command_options();
    ds::testing::RunningProcess run(argv, options);
    testing::eventually([&] { return (*node)->request_count() > 0; }, 2min);
    ASSERT_EQ((*node)->request_count(), 1u) << "the command did not ask the node within 2 minutes";
    run.signal(SIGHUP);
    const auto result = run.wait_for(2min);
    ASSERT_TRUE(result.has_value()) << "the command did not end within 2 minutes of SIGHUP";
    EXPECT_EQ(result->status, c.status) << result->err;
    const auto written = json::parse(read_file(report)).as_object();
    EXPECT_EQ(written.at("exit_status").as_int64(), c.status);
    if (c.status != 0) {
      EXPECT_EQ(written.at("cause").as_string(), "interrupted by a signal");
    }
  }
  std::filesystem::remove_all(dir);
}

// Node calls that fail for a transient reason (a reply cut short, 503, a connection reset) are made
// again after a pause, each with one warning, and the run ends exact; a final failure, or one past
// the retries, is not.
TEST_F(ScheduledRunTest, RpcRetriesRideOutCutsResetsAndUnavailableNodes) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::string retries;
    int status;
  };
  const auto cut = Reply::generated().cut_off_after(5000);
  const auto unavailable = Reply::fixed(503, "busy").with_header("Retry-After", "1");
  const std::vector<Case> cases = {
      {"cut twice, two retries", {cut, cut}, "2", 0},
      {"503 twice with Retry-After, two retries", {unavailable, unavailable}, "2", 0},
      {"reset, then cut, two retries", {Reply::reset(), cut}, "2", 0},
      {"cut twice, one retry", {cut, cut}, "1", 1},
      {"a 400 is not retried", {Reply::fixed(400, "bad request"), cut}, "2", 1},
  };
  for (const auto& c : cases) {
    db_->exec("TRUNCATE mint_accounts");
    const auto node = start_node(c.script);
    const auto result = backfill(node->url(), {"--rpc-retries", c.retries, "--report", report_dir_ + "/retries.json"});
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out << result.err;
    std::size_t retries = 0;
    for (auto at = result.out.find("the node call failed ("); at != std::string::npos;
         at = result.out.find("the node call failed (", at + 1)) {
      ++retries;
    }
    EXPECT_EQ(json_report("retries.json").at("node_retries").as_int64(), static_cast<std::int64_t>(retries)) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(retries, c.script.size()) << c.name;
      EXPECT_EQ(stored().size(), node->stats().mints) << c.name;
      EXPECT_EQ(node->request_count(), c.script.size() + 1) << c.name;
    } else {
      EXPECT_EQ(stored().size(), 0u) << c.name;
      EXPECT_EQ(retries, std::min<std::size_t>(std::stoul(c.retries), node->request_count() - 1)) << c.name;
    }
  }
}

// HTTP 429 is told one way: the transport's own five retries within a call and the run's further
// calls (--rpc-retries) each say so in one warning with their pause. Seven 429s in a row pass with
// one retry of the run (six in its first call, one in the second); six end a run without retries.
TEST_F(ScheduledRunTest, TooManyRequestsAreRetriedWithOneWarningEach) {
  struct Case {
    const char* name;
    std::size_t too_many;
    std::string retries;
    int status;
    std::vector<std::string> warnings;  // the end of each, after "trying again in "
  };
  const auto transport = [](int retry) { return fmt::format("0.0 s (429 retry {} of 5 within this call)", retry); };
  const Case cases[] = {
      {"seven 429s, one retry",
       7,
       "1",
       0,
       {transport(1), transport(2), transport(3), transport(4), transport(5), "0.0 s (retry 1 of 1)", transport(1)}},
      {"six 429s, no retries", 6, "0", 1, {transport(1), transport(2), transport(3), transport(4), transport(5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("TRUNCATE mint_accounts");
    const auto node = start_node(std::vector<Reply>(c.too_many, Reply::too_many_requests("0")));
    const auto result = backfill(node->url(), {"--rpc-retries", c.retries});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    std::vector<std::string> warnings;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string said =
          "WARN backfill_mint_accounts: the node call failed (HTTP status client error (429) for url (" + node->url() +
          ")); trying again in ";
      if (const auto at = line.find(said); at != std::string::npos) warnings.push_back(line.substr(at + said.size()));
    }
    EXPECT_EQ(warnings, c.warnings) << result.out;
    EXPECT_EQ(node->request_count(), c.too_many + (c.status == 0 ? 1 : 0));
    EXPECT_EQ(stored().size(), c.status == 0 ? node->stats().mints : 0u);
    if (c.status != 0) {
      EXPECT_THAT(result.err, HasSubstr("HTTP status client error (429)"));
    }
  }
}

// An https node behind a proxy that restarts: connections reset or closed during their TLS
// handshake are tried again as a reset over http is, each with one warning, and the run ends exact;
// without retries the run ends 1 with the reset's words and no row.
TEST_F(ScheduledRunTest, RpcRetriesRideOutHandshakesBrokenOffInFrontOfAnHttpsNode) {
  const auto pki = ds::testing::TestPki::create(::testing::TempDir() + db::testing::unique_name("node-pki"));
  const auto node = start_node();
  ds::testing::TlsFront front(pki.cert_file, pki.key_file, node->port());
  const std::string url = fmt::format("https://127.0.0.1:{}/", front.port());
  const std::map<std::string, std::optional<std::string>> trust = {
      {"SSL_CERT_FILE", pki.ca_file}, {"SSL_CERT_DIR", std::nullopt}, {"CURL_CA_BUNDLE", std::nullopt}};
  struct Case {
    const char* name;
    std::size_t broken;
    ds::testing::HandshakeFault fault;
    std::string retries;
    int status;
  };
  const Case cases[] = {
      {"two resets, two retries", 2, ds::testing::HandshakeFault::Reset, "2", 0},
      {"closed once, one retry", 1, ds::testing::HandshakeFault::Close, "1", 0},
      {"a reset without retries", 1, ds::testing::HandshakeFault::Reset, "0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("TRUNCATE mint_accounts");
    const auto broken_before = front.broken_off();
    front.fail_handshakes(c.broken, c.fault);
    const auto result = backfill(url, {"--rpc-retries", c.retries}, trust);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(front.broken_off() - broken_before, c.broken);
    if (c.status == 0) {
      EXPECT_EQ(stored().size(), node->stats().mints);
      const std::string warning = "WARN backfill_mint_accounts: the node call failed (error sending request";
      std::size_t warnings = 0;
      for (auto at = result.out.find(warning); at != std::string::npos; at = result.out.find(warning, at + 1)) {
        ++warnings;
      }
      EXPECT_EQ(warnings, c.broken) << result.out;
    } else {
      EXPECT_THAT(result.err, HasSubstr("Connection reset by peer"));
      EXPECT_TRUE(stored().empty());
    }
  }
}

}  // namespace
}  // namespace ds::backfill
