// Runs that know each other, end to end against the node double and the test server: the record
// of the runs, one writer at a time (directly and through pgbouncer, a run killed outright
// included), --changed-since-slot last, a prune that spares others' rows and holds against
// history, --verify and --init-schema.
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "command/command_fixture.hpp"
#include "db/pgbouncer.hpp"
#include "node_double/node_double.hpp"
#include "support/process.hpp"

namespace ds::backfill {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::eventually;
using ::testing::HasSubstr;
using testing::kBinary;
using ::testing::Not;
using testing::start_node;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

constexpr int kLeaseHeld = 4;
constexpr int kTableDiffers = 5;

NodeDoubleConfig node_config(std::uint64_t accounts = 300, std::uint64_t slot = 1000) {
  NodeDoubleConfig config;
  config.accounts.accounts = accounts;
  config.accounts.last_write_slot = slot;
  config.slot = slot;
  return config;
}

class RunsTableTest : public testing::ReportedRunTest {
 protected:
  RunsTableTest() : ReportedRunTest("runs") {}

  void SetUp() override {
    ReportedRunTest::SetUp();
    if (IsSkipped()) return;
    db_->exec(db::testing::shipped_schema("backfill_mint_accounts_runs.sql"));
  }

  // The command, started in the background, against `database_url` (this test's own by default);
  // its sessions carry `name` as their application name.
  [[nodiscard]] std::unique_ptr<ds::testing::RunningProcess> launch(const std::string& rpc_url,
                                                                    std::vector<std::string> extra,
                                                                    const std::string& name,
                                                                    std::string database_url = {}) const {
    auto url = db::testing::TestUrl::parse(database_url.empty() ? url_ : database_url).with("application_name", name);
    std::vector<std::string> argv = {kBinary, "--rpc-url", rpc_url, "--database-url", url.str()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto options = testing::command_options();
    return std::make_unique<ds::testing::RunningProcess>(argv, options);
  }

  // Sessions of the server whose application name is `name`.
  int sessions(const std::string& name) const {
    return std::stoi(*db_->scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name + "'"));
  }

  // Holds back every row written to mint_accounts until release(), at the row (a trigger that
  // waits for a lock the test holds), so that the check before the fetch passes: a run blocked at
  // its first write holds its lease as long as the test wants.
  void hold_writes() {
    db_->exec(
        "CREATE OR REPLACE FUNCTION held() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_advisory_lock_shared(4242); PERFORM pg_advisory_unlock_shared(4242); RETURN NEW; END $$;"
        "CREATE OR REPLACE TRIGGER held BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION held()");
    blocker_ = std::make_unique<db::testing::AdminConnection>(url_);
    blocker_->exec("SELECT pg_advisory_lock(4242)");
  }
  void release() {
    blocker_->exec("SELECT pg_advisory_unlock(4242)");
    blocker_.reset();
  }

  std::string column(std::int64_t run_id, const std::string& expression) const {
    return db_
        ->scalar(
            fmt::format("SELECT ({})::text FROM backfill_mint_accounts_runs WHERE run_id = {}", expression, run_id))
        .value_or("NULL");
  }
  std::int64_t only_leased_run() const {
    return std::stoll(
        *db_->scalar("SELECT run_id FROM backfill_mint_accounts_runs WHERE lease_expires_at IS NOT NULL"));
  }
  int runs() const { return std::stoi(*db_->scalar("SELECT count(*) FROM backfill_mint_accounts_runs")); }

  std::unique_ptr<db::testing::AdminConnection> blocker_;
};

// Two runs started together: one writes, the other ends before its fetch with status 4 and words
// naming the first; a third that may wait takes the lease once the first has ended, and runs.
TEST_F(RunsTableTest, OfTwoRunsOneWritesAndTheOtherNamesIt) {
  const auto node = start_node(node_config());
  hold_writes();
  auto first = launch(node->url(), {}, "first");
  auto second = launch(node->url(), {"--report", report_dir_ + "/second.json"}, "second");
  // Whichever took the lease is blocked at its writes; the other has ended.
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  const auto holder = only_leased_run();
  const auto holder_pid = std::stoi(column(holder, "process_id"));
  auto* winner = holder_pid == first->pid() ? first.get() : second.get();
  auto* loser = winner == first.get() ? second.get() : first.get();
  ASSERT_EQ(holder_pid, winner->pid());
  const auto lost = loser->wait();
  EXPECT_EQ(lost.status, kLeaseHeld) << lost.err;
  EXPECT_THAT(lost.err,
              HasSubstr(fmt::format("another run holds the lease of public.mint_accounts: run {} (host ", holder)));
  EXPECT_THAT(lost.err, HasSubstr(fmt::format(", process {}, started ", holder_pid)));
  EXPECT_THAT(lost.out, Not(HasSubstr("Fetched")));
  if (loser == second.get()) {
    const auto report = json_report("second.json");
    EXPECT_EQ(report.at("exit_status").as_int64(), kLeaseHeld);
    EXPECT_TRUE(report.at("run_id").is_null());
  }

  // A run that may wait: once its lease attempt is under way (its second session, for the record,
  // is open) it is held back until the first ends.
  auto waiting = launch(node->url(), {"--wait-for-lease", "120"}, "waiting");
  ASSERT_TRUE(eventually([&] { return sessions("waiting") >= 2; }));
  release();
  const auto written = winner->wait();
  EXPECT_EQ(written.status, 0) << written.err;
  const auto waited = waiting->wait();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_THAT(waited.out,
              HasSubstr(fmt::format("another run holds the lease of public.mint_accounts: run {}", holder)));
  EXPECT_THAT(waited.out, HasSubstr("waiting up to 120 s for it"));
  const auto rows = db_->rows(
      "SELECT run_id, exit_status, lease_expires_at IS NULL, ended_at IS NOT NULL FROM backfill_mint_accounts_runs "
      "ORDER BY run_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{std::to_string(holder), "0", "t", "t"}));
  EXPECT_EQ(rows[1][1], "0");
  EXPECT_EQ(db_->scalar(
                "SELECT (SELECT started_at FROM backfill_mint_accounts_runs WHERE run_id = " + *rows[1][0] +
                ") > (SELECT ended_at FROM backfill_mint_accounts_runs WHERE run_id = " + std::to_string(holder) + ")"),
            "t");
}

// Through pgbouncer lending a server session per transaction: the lease holds; a run killed with
// SIGKILL keeps it until it lapses, and the next run then takes over; a run stopped by SIGTERM
// records its end and gives it up.
TEST_F(RunsTableTest, TheLeaseHoldsThroughPgbouncerAndLapsesAfterSigkill) {
  const db::testing::Pgbouncer bouncer(url_, {.pool_mode = "transaction", .pool_size = 40});
  const auto database = db::testing::TestUrl::parse(url_).database;
  const auto through = bouncer.url(database);
  const auto node = start_node(node_config());
  hold_writes();
  auto killed = launch(node->url(), {"--concurrency", "1"}, "killed", through);
  ASSERT_TRUE(eventually([&] { return runs() == 1; })) << bouncer.log();
  const auto killed_run = only_leased_run();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait().status, 128 + SIGKILL);
  EXPECT_EQ(column(killed_run, "lease_expires_at > now() AND ended_at IS NULL"), "true");

  const auto refused = launch(node->url(), {}, "refused", through)->wait();
  EXPECT_EQ(refused.status, kLeaseHeld) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr(fmt::format("run {} (host ", killed_run)));
  release();

  // Two minutes on the server's clock: the lease was not renewed in them.
  db_->exec(
      fmt::format("UPDATE backfill_mint_accounts_runs SET lease_expires_at = lease_expires_at - interval "
                  "'120 s' WHERE run_id = {}",
                  killed_run));
  const auto next = launch(node->url(), {}, "next", through)->wait();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(column(killed_run, "cause"), "its lease lapsed before the run recorded its end");
  EXPECT_EQ(column(killed_run, "lease_expires_at IS NULL AND exit_status IS NULL"), "true");
  EXPECT_EQ(std::stoi(*db_->scalar("SELECT count(*) FROM backfill_mint_accounts_runs WHERE exit_status = 0")), 1);

  hold_writes();
  auto stopped = launch(node->url(), {"--report", report_dir_ + "/stopped.json"}, "stopped", through);
  ASSERT_TRUE(eventually([&] { return runs() == 3; }));
  const auto stopped_run = only_leased_run();
  stopped->signal(SIGTERM);
  EXPECT_EQ(stopped->wait().status, 128 + SIGTERM);
  release();
  EXPECT_EQ(column(stopped_run, "exit_status || ' ' || cause || ' ' || (lease_expires_at IS NULL)"),
            "143 interrupted by a signal true");
  EXPECT_EQ(json_report("stopped.json").at("run_id").to_number<std::int64_t>(), stopped_run);
}

// --changed-since-slot last continues from the slot of the last run that ended 0 with no failed
// row: after a full run, an incremental run, and a failed run (which leaves it where it was).
TEST_F(RunsTableTest, ChangedSinceSlotLastPicksTheLastGoodRunsSlot) {
  const std::vector<std::string> incremental = {"--page-size", "50", "--changed-since-slot", "last"};
  auto none = backfill(start_node(node_config())->url(), incremental);
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("--changed-since-slot last: no run in public.backfill_mint_accounts_runs has "
                                  "ended with status 0 and no failed row"));
  const auto asked_since = [](const NodeDouble& node) {
    std::set<std::string> since;
    for (const auto& request : node.requests()) {
      const auto body = json::parse(request.body);
      const auto& page = body.at("params").as_array().at(1).as_object();
      since.insert(page.contains("changedSinceSlot") ? json::serialize(page.at("changedSinceSlot")) : "none");
    }
    return since;
  };
  struct Step {
    const char* name;
    std::uint64_t node_slot;
    bool incremental;
    bool fails;
    std::string asked;  // the changedSinceSlot the pages carried
  };
  const std::vector<Step> steps = {
      {"a full run", 1000, false, false, "none"},
      {"an incremental run after the full one", 1500, true, false, "1000"},
      {"an incremental run that fails", 1800, true, true, "1500"},
      {"the next one asks again from the same slot", 2000, true, false, "1500"},
      {"and the one after from its slot", 2100, true, false, "2000"},
  };
  for (const auto& step : steps) {
    auto config = node_config(300, step.node_slot);
    if (step.fails) config.reply = Reply::fixed(503, "unavailable");
    const auto node = start_node(std::move(config));
    const auto result =
        backfill(node->url(), step.incremental ? incremental : std::vector<std::string>{"--page-size", "50"});
    EXPECT_EQ(result.status, step.fails ? 1 : 0) << step.name << result.err;
    EXPECT_EQ(asked_since(*node), std::set<std::string>{step.asked}) << step.name;
    if (step.incremental && !step.fails) {
      EXPECT_THAT(result.out, HasSubstr(fmt::format("--changed-since-slot last: slot {}, where run ", step.asked)))
          << step.name;
    }
  }

  db_->exec("DROP TABLE backfill_mint_accounts_runs");
  const auto absent = backfill(start_node(node_config())->url(), incremental);
  EXPECT_EQ(absent.status, 2);
  EXPECT_THAT(absent.err, HasSubstr("--changed-since-slot last needs the table public.backfill_mint_accounts_runs"));
}

// A --consistent run's data is complete at the slot its copy is exact at, past its first page's:
// that is where `last` continues from.
TEST_F(RunsTableTest, AfterAConsistentRunLastIsTheSlotItsCopyIsExactAt) {
  auto config = node_config(600);
  config.motion = {
      .moving_pages = 10, .writes_per_page = 4, .creates_per_page = 2, .unborn_share = 0.1, .slots_per_page = 3};
  const auto node = start_node(config);
  const auto result = backfill(node->url(), {"--page-size", "20", "--consistent", "--report", report_dir_ + "/c.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto report = json_report("c.json");
  const auto exact = report.at("exact_slot").as_int64();
  EXPECT_GT(exact, report.at("context_slot").as_int64());
  EXPECT_EQ(db_->scalar("SELECT complete_at_slot FROM backfill_mint_accounts_runs"), std::to_string(exact));
  const auto next = backfill(node->url(), {"--page-size", "20", "--changed-since-slot", "last"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.out, HasSubstr(fmt::format("--changed-since-slot last: slot {}, where run ", exact)));
}

// A row another writer stores after the pruning run's fetch began survives the prune; the rows
// of mints closed before it still go.
TEST_F(RunsTableTest, ThePruneSparesRowsStoredAfterItsFetchBegan) {
  auto config = node_config();
  const auto mints = start_node(config)->stats().mints;
  ASSERT_EQ(backfill(start_node(config)->url()).status, 0);
  const auto reply_mints = stored();
  db_->exec("INSERT INTO mint_accounts (program_derived_address, version, bytes) VALUES ('Closed1', 1, '\\x01')");
  config.reply = Reply::generated().delayed(2s);
  const auto slow = start_node(config);
  auto pruning = launch(slow->url(), {"--prune", "--report", report_dir_ + "/prune.json"}, "pruning");
  ASSERT_TRUE(eventually([&] { return slow->request_count() >= 1; }));
  db_->exec("INSERT INTO mint_accounts (program_derived_address, version, bytes) VALUES ('NewerMint', 1, '\\x02')");
  const auto result = pruning->wait();
  ASSERT_EQ(result.status, 0) << result.err;
  auto expected = reply_mints;
  expected.insert("NewerMint");
  EXPECT_EQ(stored(), expected);
  EXPECT_THAT(result.out, HasSubstr(fmt::format(
                              "Pruned 1 rows of mints the reply did not hold ({} rows were in the table)", mints + 2)));
  EXPECT_EQ(json_report("prune.json").at("rows_pruned").as_int64(), 1);
}

// A node that loses a little of its index each night: measured against the table, each step is
// within the limit; measured against the largest recent run, the drop is refused once it passes
// it, and the report shows the guard that held and the rows it kept.
TEST_F(RunsTableTest, TheErosionSequenceIsRefusedOnceTheDropPassesTheLimit) {
  struct Step {
    std::uint64_t reply;
    std::int64_t pruned;
    std::optional<std::string> held;
    std::optional<std::int64_t> held_rows;
  };
  const std::vector<Step> steps = {
      {300, 0, std::nullopt, std::nullopt}, {275, 25, std::nullopt, std::nullopt}, {250, 0, "recent_runs", 25},
      {228, 0, "table_share", 47},          {208, 0, "table_share", 67},
  };
  for (const auto& step : steps) {
    const auto node = start_node(node_config(step.reply));
    const auto report = fmt::format("{}/{}.json", report_dir_, step.reply);
    const auto result = backfill(node->url(), {"--prune", "--report", report});
    ASSERT_EQ(result.status, 0) << step.reply << result.err;
    const auto object = json_report(std::filesystem::path(report).filename().string());
    EXPECT_EQ(object.at("rows_pruned").as_int64(), step.pruned) << step.reply;
    EXPECT_EQ(object.at("prune_held").is_null() ? std::nullopt
                                                : std::optional<std::string>(object.at("prune_held").as_string()),
              step.held)
        << step.reply;
    EXPECT_EQ(
        object.at("rows_prune_held").is_null() ? std::nullopt : std::optional(object.at("rows_prune_held").as_int64()),
        step.held_rows)
        << step.reply;
  }
  EXPECT_EQ(stored().size(), 275u);
  EXPECT_EQ(db_->scalar("SELECT string_agg(coalesce(prune_held_rows::text, '-'), ' ' ORDER BY run_id) FROM "
                        "backfill_mint_accounts_runs"),
            "- - 25 47 67");
}

// --verify reports exactly the rows missing, differing and extra of a table damaged by hand, and
// ends 0 for an exact table, per page and with --mints-only too; it takes no lease and keeps no
// record.
TEST_F(RunsTableTest, VerifyReportsExactlyATableDamagedByHand) {
  auto config = node_config();
  config.accounts.non_mint_share = 0.1;
  const auto node = start_node(config);
  const auto mints = node->stats().mints;
  ASSERT_EQ(backfill(node->url()).status, 0);
  const auto recorded = runs();
  const std::vector<std::vector<std::string>> modes = {{}, {"--page-size", "40"}, {"--mints-only"}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(mode, " ")));
    auto args = mode;
    args.insert(args.end(), {"--verify", "--report", report_dir_ + "/verify.json"});
    const auto exact = backfill(node->url(), args);
    EXPECT_EQ(exact.status, 0) << exact.err;
    EXPECT_THAT(exact.out, HasSubstr(fmt::format("Verify: {} mints compared, {} equal, 0 missing, 0 differing, 0 no "
                                                 "longer in the reply; the table matches",
                                                 mints, mints)));
    EXPECT_EQ(json_report("verify.json").at("rows_equal").to_number<std::uint64_t>(), mints);
  }

  const auto addresses = stored();
  auto at = addresses.begin();
  const auto deleted = *at++;
  const auto other_version = *at++;
  const auto other_bytes = *at++;
  const auto other_document = *at++;
  db_->exec("DELETE FROM mint_accounts WHERE program_derived_address = '" + deleted + "'");
  db_->exec("UPDATE mint_accounts SET version = version + 1 WHERE program_derived_address = '" + other_version + "'");
  db_->exec("UPDATE mint_accounts SET bytes = bytes || '\\x00' WHERE program_derived_address = '" + other_bytes + "'");
  db_->exec(
      "UPDATE mint_accounts SET deserialized_data = deserialized_data || '{\"symbol\":\"X\"}' "
      "WHERE program_derived_address = '" +
      other_document + "'");
  db_->exec("INSERT INTO mint_accounts (program_derived_address, version, bytes) VALUES ('Extra1', 1, '\\x01')");
  const auto before = db_->rows("SELECT * FROM mint_accounts ORDER BY 1");
  for (const auto& mode : modes) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(mode, " ")));
    auto args = mode;
    args.insert(args.end(), {"--verify", "--report", report_dir_ + "/verify.json"});
    const auto damaged = backfill(node->url(), args);
    EXPECT_EQ(damaged.status, kTableDiffers) << damaged.err;
    EXPECT_THAT(damaged.out, HasSubstr(fmt::format("Verify: {} mints compared, {} equal, 1 missing, 3 differing, 1 no "
                                                   "longer in the reply; the table differs",
                                                   mints, mints - 4)));
    EXPECT_THAT(damaged.out, HasSubstr("WARN backfill_mint_accounts: 1 rows missing from public.mint_accounts, the "
                                       "first: " +
                                       deleted));
    EXPECT_THAT(damaged.out, HasSubstr(other_version + " (version)"));
    EXPECT_THAT(damaged.out, HasSubstr(other_bytes + " (bytes)"));
    EXPECT_THAT(damaged.out, HasSubstr(other_document + " (document)"));
    EXPECT_THAT(damaged.out, HasSubstr("are of mints the reply no longer holds, the first: Extra1"));
    const auto report = json_report("verify.json");
    EXPECT_EQ(report.at("exit_status").as_int64(), kTableDiffers);
    EXPECT_EQ(report.at("verify").as_bool(), true);
    EXPECT_EQ(report.at("rows_missing").as_int64(), 1);
    EXPECT_EQ(report.at("rows_differing").as_int64(), 3);
    EXPECT_EQ(report.at("rows_extra").as_int64(), 1);
    EXPECT_EQ(report.at("rows_written").as_int64(), 0);
  }
  EXPECT_EQ(db_->rows("SELECT * FROM mint_accounts ORDER BY 1"), before);
  EXPECT_EQ(runs(), recorded);
}

// --init-schema on an empty database: both tables, the rows, and the run's record.
TEST_F(RunsTableTest, InitSchemaOnAnEmptyDatabase) {
  const auto name = db::testing::unique_name("empty");
  db::testing::AdminConnection(db::testing::database_url()).create_database(name, "SELECT 1");
  const auto empty_url = db::testing::TestUrl::parse(url_).with_database(name).str();
  const auto node = start_node(node_config());
  const auto mints = node->stats().mints;
  const auto result = launch(node->url(), {"--init-schema"}, "init", empty_url)->wait();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("created the table public.mint_accounts (--init-schema)"));
  EXPECT_THAT(result.out, HasSubstr("created the table public.backfill_mint_accounts_runs (--init-schema)"));
  db::testing::AdminConnection db(empty_url);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mint_accounts"), std::to_string(mints));
  EXPECT_EQ(db.scalar("SELECT exit_status || ' ' || mints || ' ' || (lease_expires_at IS NULL) FROM "
                      "backfill_mint_accounts_runs"),
            fmt::format("0 {} true", mints));
}

}  // namespace
}  // namespace ds::backfill
