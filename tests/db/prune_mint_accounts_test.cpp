// The prune against a real server: what it deletes, its guards, and a connection lost under it.
#include "db/prune_mint_accounts.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "db/pg_test_support.hpp"
#include "db/run_lease.hpp"
#include "db/run_record.hpp"
#include "db/server_time.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using testing::TestUrl;

std::string address(std::size_t i) { return fmt::format("Prune{:08}", i); }

// Hands out `addresses` in pieces, counting how often it was started.
struct ListedAddresses {
  std::vector<std::string> addresses;
  std::size_t at = 0;
  int rewinds = 0;
  std::function<void()> on_first_piece;  // once, when the first piece of the first pass is read
  std::optional<std::size_t> fail_at;    // fails when the reading gets there

  KeptAddresses kept() {
    KeptAddresses kept;
    kept.rewind = [this]() -> Result<void> {
      at = 0;
      ++rewinds;
      return {};
    };
    kept.next = [this](std::vector<std::string>& out, std::size_t most) -> Result<bool> {
      if (rewinds == 1 && at == 0 && on_first_piece) on_first_piece();
      for (std::size_t added = 0; added < most && at < addresses.size(); ++added, ++at) {
        if (fail_at && at == *fail_at) return fail("the spill file in /tmp cannot be read");
        out.push_back(addresses[at]);
      }
      return at < addresses.size();
    };
    return kept;
  }
};

class PruneMintAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto admin_url = testing::database_url();
    if (admin_url.empty()) GTEST_SKIP() << "no test database (run through ctest)";
    name_ = testing::unique_name("prune");
    AdminConnection(admin_url).create_database(name_);
    url_ = TestUrl::parse(admin_url).with_database(name_).str();
    db_ = std::make_unique<AdminConnection>(url_);
    // The pool's sessions carry a name of their own, for the test that ends them.
    pool_ = create_pg_pool(io_.get_executor(), TestUrl::parse(url_).with("application_name", name_).str()).value();
  }

  void fill(std::size_t rows) {
    db_->exec(
        fmt::format("INSERT INTO mint_accounts (program_derived_address, version, bytes) "
                    "SELECT 'Prune' || lpad(i::text, 8, '0'), 1, '\\x01' FROM generate_series(0, {}) AS i",
                    static_cast<long long>(rows) - 1));
  }

  std::set<std::string> stored() {
    std::set<std::string> out;
    for (const auto& row : db_->rows("SELECT program_derived_address FROM mint_accounts")) out.insert(*row[0]);
    return out;
  }

  ServerTime now() { return testing::run(io_, server_now(*pool_)).value(); }

  // A prune whose fetch began now: every row stored so far is older.
  Result<PruneOutcome> prune(ListedAddresses& listed, std::uint64_t limit) {
    return testing::run(io_, prune_mint_accounts(*pool_, listed.kept(), PruneLimits{limit, now(), std::nullopt}));
  }

  asio::io_context io_;
  std::string name_, url_;
  std::unique_ptr<AdminConnection> db_;
  std::shared_ptr<PgPool> pool_;
};

// Exactly the rows whose address was not kept go, in one transaction, when they are at most the
// limit's share of the table; one more and nothing goes. Addresses kept that have no row, and
// addresses kept twice, change nothing.
TEST_F(PruneMintAccountsTest, DeletesExactlyTheRowsNotKeptWithinTheLimit) {
  struct Case {
    const char* name;
    std::size_t table_rows;
    std::size_t not_kept;
    std::uint64_t limit;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"at the limit", 20, 2, 10, true},
      {"one over the limit", 20, 3, 10, false},
      {"nothing to prune", 20, 0, 10, true},
      {"a limit of 0 prunes nothing", 20, 1, 0, false},
      {"a limit of 100 prunes everything", 20, 20, 100, true},
      {"an empty table", 0, 0, 10, true},
      // Several statements of addresses, and rows missing on both sides of a statement's edge.
      {"across the pieces", 25'000, 2'500, 10, true},
  };
  for (const auto& c : cases) {
    db_->exec("TRUNCATE mint_accounts");
    fill(c.table_rows);
    ListedAddresses listed;
    std::set<std::string> expected;
    for (std::size_t i = 0; i < c.table_rows; ++i) {
      // The first rows are not kept; in a large table, every tenth.
      const bool dropped = c.table_rows > 100 ? i % 10 == 9 : i < c.not_kept;
      if (!dropped) {
        listed.addresses.push_back(address(i));
        expected.insert(address(i));
      }
    }
    listed.addresses.push_back("NoSuchRow");
    if (!listed.addresses.empty()) listed.addresses.push_back(listed.addresses.front());
    const auto before = stored();
    const auto outcome = prune(listed, c.limit);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().report();
    EXPECT_EQ(outcome->table_rows, c.table_rows) << c.name;
    EXPECT_EQ(outcome->stale_rows, c.not_kept) << c.name;
    EXPECT_EQ(outcome->deleted, c.deleted) << c.name;
    EXPECT_EQ(outcome->held, c.deleted ? PruneOutcome::Held::No : PruneOutcome::Held::TableShare) << c.name;
    EXPECT_EQ(stored(), c.deleted ? expected : before) << c.name;
  }
}

// Rows another writer stored after the run's fetch began are newer than anything the reply can
// say of them: a new row and a row rewritten then both stay, though the reply did not hold them.
TEST_F(PruneMintAccountsTest, RowsStoredAfterTheFetchBeganStay) {
  fill(20);
  ListedAddresses listed;
  for (std::size_t i = 0; i < 17; ++i) listed.addresses.push_back(address(i));
  const auto fetch_began = now();
  db_->exec("INSERT INTO mint_accounts (program_derived_address, version, bytes) VALUES ('Later', 1, '\\x02')");
  db_->exec(
      fmt::format("UPDATE mint_accounts SET bytes = '\\x03', db_updated_at = now() "
                  "WHERE program_derived_address = '{}'",
                  address(19)));
  const auto outcome =
      testing::run(io_, prune_mint_accounts(*pool_, listed.kept(), PruneLimits{20, fetch_began, std::nullopt}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
  EXPECT_TRUE(outcome->deleted);
  EXPECT_EQ(outcome->table_rows, 21u);
  EXPECT_EQ(outcome->stale_rows, 2u);
  auto expected = std::set<std::string>(listed.addresses.begin(), listed.addresses.end());
  expected.insert({"Later", address(19)});
  EXPECT_EQ(stored(), expected);
}

// A node that loses a little of its index each day takes the table down by less than the limit
// each time; measured against the largest recent run instead, the drop is refused once it passes
// the limit, however small each step, and the table keeps its rows. Each run is recorded as a
// real one would be, so the history is the table's own.
TEST_F(PruneMintAccountsTest, TheGuardHoldsAgainstARunOfShrinkingReplies) {
  db_->exec(testing::shipped_schema("backfill_mint_accounts_runs.sql"));
  fill(300);
  struct Step {
    std::size_t reply;
    std::uint64_t deleted;
    PruneOutcome::Held held;
    std::uint64_t table_after;
  };
  const std::vector<Step> steps = {
      {300, 0, PruneOutcome::Held::No, 300},
      {275, 25, PruneOutcome::Held::No, 275},
      // 25 of 275 rows is within the limit, but 250 is 16.7 % below the 300 of two runs ago.
      {250, 0, PruneOutcome::Held::RecentRuns, 275},
      // The table kept its rows, so what the reply lacks is now too large a share of it as well.
      {228, 0, PruneOutcome::Held::TableShare, 275},
      {208, 0, PruneOutcome::Held::TableShare, 275},
  };
  int process = 100;
  for (const auto& step : steps) {
    const auto lease = testing::run(io_, take_run_lease(*pool_, RunStart{std::nullopt, "host", ++process, "test"}));
    ASSERT_TRUE(lease.has_value() && lease->taken) << step.reply;
    const auto largest = testing::run(io_, largest_recent_mints(*pool_)).value();
    ListedAddresses listed;
    for (std::size_t i = 0; i < step.reply; ++i) listed.addresses.push_back(address(i));
    const PruneLimits limits{10, now(),
                             largest ? std::optional(PruneLimits::History{step.reply, *largest}) : std::nullopt};
    const auto outcome = testing::run(io_, prune_mint_accounts(*pool_, listed.kept(), limits));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
    EXPECT_EQ(outcome->held, step.held) << step.reply;
    EXPECT_EQ(outcome->deleted ? outcome->stale_rows : 0, step.deleted) << step.reply;
    EXPECT_EQ(stored().size(), step.table_after) << step.reply;
    RunEnd end;
    end.mints = step.reply;
    end.rows_written = step.reply;
    end.rows_pruned = outcome->deleted ? outcome->stale_rows : 0;
    if (!outcome->deleted) end.prune_held_rows = outcome->stale_rows;
    ASSERT_TRUE(testing::run(io_, complete_run(*pool_, lease->taken->run_id, end)).has_value());
  }
}

// Which guard keeps the rows, at the edges of the limit.
TEST(PruneGuardTest, HoldsAboveTheLimitOfTheTableOrOfTheDropFromRecentRuns) {
  using Held = PruneOutcome::Held;
  using History = PruneLimits::History;
  struct Case {
    const char* name;
    std::uint64_t stale, table;
    std::optional<History> history;
    Held held;
  };
  const std::vector<Case> cases = {
      {"within both", 10, 100, History{95, 100}, Held::No},
      {"the table's share at the limit", 10, 100, std::nullopt, Held::No},
      {"the table's share above it", 11, 100, std::nullopt, Held::TableShare},
      {"a drop at the limit", 5, 100, History{90, 100}, Held::No},
      {"a drop above it", 5, 100, History{89, 100}, Held::RecentRuns},
      {"a run larger than the recent ones", 5, 100, History{120, 100}, Held::No},
      {"no recent run with mints", 5, 100, History{0, 0}, Held::No},
      {"nothing to delete holds nothing", 0, 100, History{10, 100}, Held::No},
      {"both above: the table's share is named", 50, 100, History{10, 100}, Held::TableShare},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prune_guard(c.stale, c.table, PruneLimits{10, {}, c.history}), c.held) << c.name;
  }
}

// A session ended under the prune leaves the table as it was and the prune starts over: the rows
// still go, exactly once.
TEST_F(PruneMintAccountsTest, ALostConnectionStartsItOver) {
  fill(30'000);
  ListedAddresses listed;
  for (std::size_t i = 0; i < 30'000; ++i) {
    if (i != 12'345) listed.addresses.push_back(address(i));
  }
  AdminConnection admin(testing::database_url());
  listed.on_first_piece = [&] {
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + name_ + "'");
  };
  const auto outcome = prune(listed, 10);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
  EXPECT_EQ(listed.rewinds, 2);
  EXPECT_TRUE(outcome->deleted);
  EXPECT_EQ(outcome->stale_rows, 1u);
  EXPECT_EQ(stored().size(), 29'999u);
  EXPECT_EQ(stored().count(address(12'345)), 0u);
}

// A process that is being stopped while the prune runs deletes nothing.
TEST_F(PruneMintAccountsTest, AStopBeforeTheCommitDeletesNothing) {
  fill(100);
  ListedAddresses listed;
  for (std::size_t i = 0; i < 95; ++i) listed.addresses.push_back(address(i));
  listed.on_first_piece = [&] { pool_->stop_lending(); };
  const auto outcome = prune(listed, 10);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().chain().back(), "the run is being stopped");
  EXPECT_EQ(stored().size(), 100u);
}

// An address source that fails, or a server that refuses, leaves the table whole and says why.
TEST_F(PruneMintAccountsTest, AFailureLeavesTheTableAsItWas) {
  fill(15'000);
  ListedAddresses listed;
  for (std::size_t i = 0; i < 14'000; ++i) listed.addresses.push_back(address(i));
  listed.fail_at = 12'000;
  auto outcome = prune(listed, 10);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "failed to prune public.mint_accounts");
  EXPECT_EQ(outcome.error().chain().back(), "the spill file in /tmp cannot be read");
  EXPECT_EQ(stored().size(), 15'000u);

  db_->exec("CREATE ROLE prune_reader_" + name_ +
            " LOGIN PASSWORD 'reader'; GRANT SELECT ON mint_accounts TO prune_reader_" + name_);
  auto reader_url = TestUrl::parse(url_);
  reader_url.user = "prune_reader_" + name_;
  reader_url.password = "reader";
  auto reader_pool = create_pg_pool(io_.get_executor(), reader_url.str()).value();
  ListedAddresses fine;
  fine.addresses = {address(0)};
  outcome = testing::run(io_, prune_mint_accounts(*reader_pool, fine.kept(), PruneLimits{100, now(), std::nullopt}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "failed to prune public.mint_accounts");
  EXPECT_THAT(outcome.error().chain().back(), ::testing::HasSubstr("permission denied"));
  EXPECT_EQ(stored().size(), 15'000u);
  reader_pool.reset();
  db_->exec("DROP OWNED BY prune_reader_" + name_ + "; DROP ROLE prune_reader_" + name_);
}

}  // namespace
}  // namespace ds::db
