// The run's lease kept against a real server: renewed while the run works, and the run stopped
// once another run has taken the lease over.
#include "backfill/run_lease_keeper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "db/pg_test_support.hpp"
#include "db/run_lease.hpp"
#include "db/run_record.hpp"

namespace ds::backfill {
namespace {

using db::testing::AdminConnection;
using db::testing::TestUrl;

class RunLeaseKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto admin_url = db::testing::database_url();
    if (admin_url.empty()) GTEST_SKIP() << "no test database (run through ctest)";
    const auto name = db::testing::unique_name("keeper");
    AdminConnection(admin_url).create_database(name, db::testing::schema_with_runs());
    url_ = TestUrl::parse(admin_url).with_database(name).str();
    db_ = std::make_unique<AdminConnection>(url_);
    pool_ = db::create_pg_pool(io_.get_executor(), url_).value();
    const auto lease =
        db::testing::run(io_, db::take_run_lease(*pool_, db::RunStart{std::nullopt, "host-a", 11, "test"})).value();
    ASSERT_TRUE(lease.taken);
    run_id_ = lease.taken->run_id;
  }

  // Runs `io_` (the keeper's renewals) until `done` holds, a few milliseconds at a time; false
  // after 60 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string expiry() {
    return *db_->scalar(
        fmt::format("SELECT lease_expires_at::text FROM backfill_mint_accounts_runs WHERE run_id = {}", run_id_));
  }

  boost::asio::io_context io_;
  std::string url_;
  std::unique_ptr<AdminConnection> db_;
  std::shared_ptr<db::PgPool> pool_;
  std::int64_t run_id_ = 0;
};

// Renewals move the expiry on; once another run holds the lease, the keeper says so once and
// stops the run's writes, and renews no more.
TEST_F(RunLeaseKeeperTest, RenewsUntilAnotherRunTakesTheLeaseOver) {
  int stops = 0;
  RunLeaseKeeper keeper(
      io_.get_executor(), pool_, run_id_, [&] { ++stops; }, std::chrono::milliseconds(10), std::chrono::seconds(600));
  const auto first = expiry();
  keeper.start();
  ASSERT_TRUE(run_until([&] { return expiry() != first; })) << "no renewal within 60 s";
  EXPECT_EQ(db_->scalar(fmt::format("SELECT lease_expires_at > started_at + interval '599 s' FROM "
                                    "backfill_mint_accounts_runs WHERE run_id = {}",
                                    run_id_)),
            "t");
  EXPECT_FALSE(keeper.lost());

  // The lease lapsed and another run took it, as take_run_lease does.
  db_->exec(fmt::format("UPDATE backfill_mint_accounts_runs SET lease_expires_at = NULL WHERE run_id = {}", run_id_));
  db_->exec(
      "INSERT INTO backfill_mint_accounts_runs (mode, host, process_id, lease_expires_at) "
      "VALUES ('full', 'host-b', 22, now() + interval '120 s')");
  ASSERT_TRUE(run_until([&] { return keeper.lost(); })) << "the loss was not noticed within 60 s";
  keeper.stop();
  io_.restart();
  io_.run();  // the keeper ends once stopped
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(db_->scalar(fmt::format(
                "SELECT lease_expires_at IS NULL FROM backfill_mint_accounts_runs WHERE run_id = {}", run_id_)),
            "t");
}

// A renewal the server cannot answer is tried again: the lease is kept once it is back.
TEST_F(RunLeaseKeeperTest, ARenewalThatFailsIsTriedAgain) {
  int stops = 0;
  RunLeaseKeeper keeper(
      io_.get_executor(), pool_, run_id_, [&] { ++stops; }, std::chrono::milliseconds(10), std::chrono::seconds(600));
  db_->exec("ALTER TABLE backfill_mint_accounts_runs RENAME COLUMN lease_expires_at TO lease_gone");
  keeper.start();
  // Let a few renewals fail.
  int polls = 0;
  ASSERT_TRUE(run_until([&] { return ++polls > 20; }));
  db_->exec("ALTER TABLE backfill_mint_accounts_runs RENAME COLUMN lease_gone TO lease_expires_at");
  ASSERT_TRUE(run_until([&] {
    return db_->scalar(fmt::format("SELECT lease_expires_at > started_at + interval '599 s' FROM "
                                   "backfill_mint_accounts_runs WHERE run_id = {}",
                                   run_id_)) == "t";
  })) << "no renewal within 60 s once the table was back";
  keeper.stop();
  io_.restart();
  io_.run();
  EXPECT_FALSE(keeper.lost());
  EXPECT_EQ(stops, 0);
}

}  // namespace
}  // namespace ds::backfill
