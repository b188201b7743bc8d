// The record of the runs against a real server: a run's end as it is kept, the slot an
// incremental run continues from, and the recent mint counts the prune measures against.
#include "db/run_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "db/pg_test_support.hpp"
#include "db/run_lease.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using testing::TestUrl;

class RunRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto admin_url = testing::database_url();
    if (admin_url.empty()) GTEST_SKIP() << "no test database (run through ctest)";
    name_ = testing::unique_name("runs");
    AdminConnection(admin_url).create_database(name_, testing::schema_with_runs());
    url_ = TestUrl::parse(admin_url).with_database(name_).str();
    db_ = std::make_unique<AdminConnection>(url_);
    pool_ = create_pg_pool(io_.get_executor(), url_).value();
  }

  // Records one whole run: its start, then its end.
  std::int64_t record(std::optional<std::uint64_t> changed_since_slot, const RunEnd& end) {
    const auto attempt =
        testing::run(io_, take_run_lease(*pool_, RunStart{changed_since_slot, "host", ++process_, "test"})).value();
    if (!attempt.taken) throw std::runtime_error("the lease was not free");
    if (!testing::run(io_, complete_run(*pool_, attempt.taken->run_id, end))) throw std::runtime_error("not recorded");
    return attempt.taken->run_id;
  }

  asio::io_context io_;
  std::string name_, url_;
  std::unique_ptr<AdminConnection> db_;
  std::shared_ptr<PgPool> pool_;
  int process_ = 0;
};

TEST_F(RunRecordTest, SaysWhetherTheTableIsThere) {
  EXPECT_EQ(testing::run(io_, runs_table_exists(*pool_)).value(), true);
  db_->exec("DROP TABLE backfill_mint_accounts_runs");
  EXPECT_EQ(testing::run(io_, runs_table_exists(*pool_)).value(), false);
}

// Every figure lands in its own column; a figure the run does not have stays NULL.
TEST_F(RunRecordTest, ACompletedRunKeepsTheFiguresOfItsReport) {
  RunEnd end;
  end.exit_status = 1;
  end.cause = "Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n    timed out\n";
  end.complete_at_slot = 312'345'678;
  end.accounts_fetched = 1'000'000;
  end.mints = 950'086;
  end.rows_written = 950'000;
  end.rows_failed = 86;
  end.accounts_skipped = 49'914;
  end.rows_pruned = 12;
  const auto run_id = record(400, end);
  const auto row = db_->rows(fmt::format(
      "SELECT mode, changed_since_slot, exit_status, cause, complete_at_slot, accounts_fetched, mints, rows_written, "
      "rows_changed, rows_failed, accounts_skipped, rows_pruned, prune_held_rows, lease_expires_at, "
      "ended_at >= started_at FROM backfill_mint_accounts_runs WHERE run_id = {}",
      run_id));
  ASSERT_EQ(row.size(), 1u);
  const std::vector<std::optional<std::string>> expected = {
      "incremental", "400", "1",     *end.cause, "312345678",  "1000000",    "950086", "950000",
      std::nullopt,  "86",  "49914", "12",       std::nullopt, std::nullopt, "t"};
  EXPECT_EQ(row.front(), expected);
}

TEST_F(RunRecordTest, AnEndForARowThatIsGoneIsAnError) {
  const auto completed = testing::run(io_, complete_run(*pool_, 12345, RunEnd{}));
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().one_line(),
            "cannot record the end of run 12345 in public.backfill_mint_accounts_runs: its row is gone");
}

// `last` is the slot of the latest run that ended 0 with no failed row, full or incremental; a
// run that failed, was stopped, lost rows or does not know its slot leaves it where it was.
TEST_F(RunRecordTest, TheLastGoodRunIsTheLatestThatEndedWellWithItsSlot) {
  const auto last_slot = [&]() -> std::optional<std::uint64_t> {
    const auto last = testing::run(io_, last_good_run(*pool_)).value();
    return last ? std::optional(last->complete_at_slot) : std::nullopt;
  };
  EXPECT_EQ(last_slot(), std::nullopt);
  struct Step {
    const char* name;
    std::optional<std::uint64_t> changed_since;
    int exit_status;
    std::uint64_t failed;
    std::optional<std::uint64_t> slot;
    std::optional<std::uint64_t> last_after;
  };
  const std::vector<Step> steps = {
      {"a full run", std::nullopt, 0, 0, 100, 100},
      {"an incremental run", 100, 0, 0, 150, 150},
      {"a failed fetch", 150, 1, 0, std::nullopt, 150},
      {"a run with failed rows", 150, 0, 2, 170, 150},
      {"a stopped run", std::nullopt, 143, 0, 180, 150},
      {"a single call that brought no slot", std::nullopt, 0, 0, std::nullopt, 150},
      {"the next incremental run", 150, 0, 0, 200, 200},
  };
  for (const auto& step : steps) {
    RunEnd end;
    end.exit_status = step.exit_status;
    end.rows_failed = step.failed;
    end.complete_at_slot = step.slot;
    record(step.changed_since, end);
    EXPECT_EQ(last_slot(), step.last_after) << step.name;
  }
  // A run under way has not ended at all.
  ASSERT_TRUE(testing::run(io_, take_run_lease(*pool_, RunStart{200, "host", 1, "test"})).value().taken);
  EXPECT_EQ(last_slot(), 200u);
}

// The prune measures a run against the largest of the last five complete full runs: incremental
// runs, failed runs and runs whose guard held do not count, and older runs drop out.
TEST_F(RunRecordTest, TheRecentMintCountsAreThoseOfTheLastCompleteFullRuns) {
  const auto largest = [&] { return testing::run(io_, largest_recent_mints(*pool_)).value(); };
  EXPECT_EQ(largest(), std::nullopt);
  const auto full = [&](std::uint64_t mints, int exit_status = 0, std::optional<std::uint64_t> held = std::nullopt) {
    RunEnd end;
    end.exit_status = exit_status;
    end.mints = mints;
    end.prune_held_rows = held;
    record(std::nullopt, end);
  };
  full(300);
  RunEnd incremental;
  incremental.mints = 900;
  record(1, incremental);
  full(950, 1);
  full(990, 0, 40);
  EXPECT_EQ(largest(), 300u);
  for (const std::uint64_t mints : {250u, 260u, 270u, 240u}) full(mints);
  EXPECT_EQ(largest(), 300u);
  full(230);
  EXPECT_EQ(largest(), 270u);
}

}  // namespace
}  // namespace ds::db
