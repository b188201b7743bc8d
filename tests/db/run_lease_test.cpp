// The lease of the runs table against a real server, directly and through pgbouncer lending one
// server session per transaction.
#include "db/run_lease.hpp"

#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/binary_value.hpp"
#include "db/pg_test_support.hpp"
#include "db/pgbouncer.hpp"
#include "db/run_record.hpp"
#include "db/transaction.hpp"
#include "db/transaction_proxy.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using ::testing::HasSubstr;
using testing::TestUrl;

RunStart run_on(std::string host, int process, std::chrono::seconds term = kLeaseTerm) {
  return RunStart{std::nullopt, std::move(host), process, "0.1.0-test", term};
}

class RunLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_url_ = testing::database_url();
    if (admin_url_.empty()) GTEST_SKIP() << "no test database (run through ctest)";
    name_ = testing::unique_name("lease");
    AdminConnection(admin_url_).create_database(name_, testing::schema_with_runs());
    url_ = TestUrl::parse(admin_url_).with_database(name_).str();
    db_ = std::make_unique<AdminConnection>(url_);
    pool_ = create_pg_pool(io_.get_executor(), url_).value();
  }

  LeaseAttempt take(PgPool& pool, const RunStart& start, std::chrono::milliseconds wait = {},
                    std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    auto attempt = testing::run(io_, take_run_lease(pool, start, wait, poll));
    if (!attempt) throw std::runtime_error(attempt.error().one_line());
    return std::move(*attempt);
  }
  LeaseRenewal renew(PgPool& pool, std::int64_t run_id, std::chrono::seconds term = kLeaseTerm) {
    return testing::run(io_, renew_run_lease(pool, run_id, term)).value();
  }
  void complete(PgPool& pool, std::int64_t run_id) {
    ASSERT_TRUE(testing::run(io_, complete_run(pool, run_id, RunEnd{})).has_value());
  }
  std::optional<std::string> column(std::int64_t run_id, const std::string& expression) {
    return db_->scalar(
        fmt::format("SELECT ({})::text FROM backfill_mint_accounts_runs WHERE run_id = {}", expression, run_id));
  }

  asio::io_context io_;
  std::string admin_url_, name_, url_;
  std::unique_ptr<AdminConnection> db_;
  std::shared_ptr<PgPool> pool_;
};

// The whole life of a lease: taken with the run's row, refused to a second run with words that
// name the first, renewed, given up when the run's end is recorded, and then the second's.
TEST_F(RunLeaseTest, OneRunHoldsItFromItsStartToItsRecordedEnd) {
  const auto first = take(*pool_, run_on("host-a", 11));
  ASSERT_TRUE(first.taken);
  const auto run_id = first.taken->run_id;
  EXPECT_EQ(column(run_id, "host || ' ' || process_id || ' ' || mode || ' ' || command_version"),
            "host-a 11 full 0.1.0-test");
  EXPECT_EQ(column(run_id, "lease_expires_at = started_at + interval '120 s'"), "true");

  const auto second = take(*pool_, run_on("host-b", 22));
  ASSERT_FALSE(second.taken);
  ASSERT_TRUE(second.holder);
  EXPECT_EQ(second.holder->run_id, run_id);
  EXPECT_EQ(second.holder->host, "host-a");
  EXPECT_EQ(second.holder->process_id, 11);
  EXPECT_EQ(second.holder->started_at, first.taken->started_at);
  EXPECT_THAT(describe(*second.holder), HasSubstr(fmt::format("run {} (host host-a, process 11, started ", run_id)));

  EXPECT_EQ(renew(*pool_, run_id, std::chrono::seconds(600)), LeaseRenewal::Renewed);
  EXPECT_EQ(column(run_id, "lease_expires_at > started_at + interval '600 s'"), "true");
  EXPECT_EQ(renew(*pool_, run_id + 1000), LeaseRenewal::Lost);

  complete(*pool_, run_id);
  EXPECT_EQ(column(run_id, "lease_expires_at IS NULL AND ended_at IS NOT NULL"), "true");
  EXPECT_EQ(renew(*pool_, run_id), LeaseRenewal::Lost);
  const auto after = take(*pool_, run_on("host-b", 22));
  ASSERT_TRUE(after.taken);
  EXPECT_NE(after.taken->run_id, run_id);
}

// Runs that start at the same moment, each with a session of its own: exactly one takes it, and
// every other names that one.
TEST_F(RunLeaseTest, OfRunsStartingTogetherOneTakesIt) {
  constexpr int kRuns = 8;
  std::vector<std::shared_ptr<PgPool>> pools;
  std::vector<std::optional<Result<LeaseAttempt>>> attempts(kRuns);
  for (int i = 0; i < kRuns; ++i) pools.push_back(create_pg_pool(io_.get_executor(), url_).value());
  for (int i = 0; i < kRuns; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          attempts[static_cast<std::size_t>(i)] =
              co_await take_run_lease(*pools[static_cast<std::size_t>(i)], run_on(fmt::format("host-{}", i), i));
        },
        asio::detached);
  }
  io_.restart();
  io_.run();
  std::vector<std::int64_t> taken;
  std::vector<std::int64_t> named;
  for (auto& attempt : attempts) {
    ASSERT_TRUE(attempt && *attempt) << (attempt ? (*attempt).error().one_line() : "not finished");
    if ((*attempt)->taken) taken.push_back((*attempt)->taken->run_id);
    if ((*attempt)->holder) named.push_back((*attempt)->holder->run_id);
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(named, std::vector<std::int64_t>(kRuns - 1, taken.front()));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM backfill_mint_accounts_runs"), "1");
}

// A run that stops renewing (killed outright) holds the next one back until its lease lapses; the
// next then takes over, and the lapsed run's row says why it has no end.
TEST_F(RunLeaseTest, AnUnrenewedLeaseLapsesAndTheNextRunTakesOver) {
  const auto killed = take(*pool_, run_on("host-a", 11, std::chrono::seconds(1)));
  ASSERT_TRUE(killed.taken);
  const auto next = take(*pool_, run_on("host-b", 22), std::chrono::seconds(60));
  ASSERT_TRUE(next.taken) << "the lease of one second did not lapse within 60 s";
  const auto lapsed = killed.taken->run_id;
  EXPECT_EQ(column(lapsed, "lease_expires_at IS NULL AND ended_at IS NULL AND exit_status IS NULL"), "true");
  EXPECT_EQ(column(lapsed, "cause"), "its lease lapsed before the run recorded its end");
  // The lapsed run, had it lived on, finds out at its next renewal.
  EXPECT_EQ(renew(*pool_, lapsed), LeaseRenewal::Lost);
  EXPECT_EQ(renew(*pool_, next.taken->run_id), LeaseRenewal::Renewed);
}

// A run that may wait takes the lease once its holder gives it up, and a wait that runs out gives
// the holder.
TEST_F(RunLeaseTest, AWaitingRunTakesItWhenTheHolderEnds) {
  const auto first = take(*pool_, run_on("host-a", 11));
  ASSERT_TRUE(first.taken);
  const auto short_wait = take(*pool_, run_on("host-b", 22), std::chrono::milliseconds(200));
  ASSERT_TRUE(short_wait.holder);
  EXPECT_EQ(short_wait.holder->run_id, first.taken->run_id);

  // The holder ends while the other waits, once the other has asked and been turned away.
  auto waiter_pool = create_pg_pool(io_.get_executor(), url_).value();
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          const auto status = waiter_pool->status();
          if (status.opened > 0 && status.lent == 0) break;
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
        }
        (void)co_await complete_run(*pool_, first.taken->run_id, RunEnd{});
      },
      asio::detached);
  const auto waited = take(*waiter_pool, run_on("host-b", 22), std::chrono::seconds(60));
  ASSERT_TRUE(waited.taken) << "the waiting run did not take the lease within 60 s";
  EXPECT_EQ(column(first.taken->run_id, "lease_expires_at IS NULL AND ended_at IS NOT NULL"), "true");
}

// Through a pooler that lends one server session per transaction, and one session to every
// client: a lock held by a session would be held for both runs at once, the lease is not.
TEST_F(RunLeaseTest, HoldsThroughAPoolerThatLendsASessionPerTransaction) {
  const testing::Pgbouncer bouncer(admin_url_, {.pool_mode = "transaction", .pool_size = 1});
  auto pool_a = create_pg_pool(io_.get_executor(), bouncer.url(name_)).value();
  auto pool_b = create_pg_pool(io_.get_executor(), bouncer.url(name_)).value();
  const auto backend = [&](PgPool& pool) {
    auto asked = testing::run(io_, run_statement(pool, "SELECT pg_backend_pid()"));
    return binary_integer(asked.value().rows.at(0, 0));
  };
  ASSERT_EQ(backend(*pool_a), backend(*pool_b)) << "the two runs do not share the pooler's one session";

  const auto first = take(*pool_a, run_on("host-a", 11, std::chrono::seconds(1)));
  ASSERT_TRUE(first.taken) << bouncer.log();
  const auto second = take(*pool_b, run_on("host-b", 22));
  ASSERT_TRUE(second.holder);
  EXPECT_EQ(second.holder->run_id, first.taken->run_id);
  EXPECT_EQ(renew(*pool_a, first.taken->run_id, std::chrono::seconds(1)), LeaseRenewal::Renewed);
  // Left unrenewed it lapses behind the pooler too.
  const auto next = take(*pool_b, run_on("host-b", 22), std::chrono::seconds(60));
  ASSERT_TRUE(next.taken) << "the lease of one second did not lapse within 60 s";
  EXPECT_EQ(renew(*pool_a, first.taken->run_id), LeaseRenewal::Lost);
  complete(*pool_b, next.taken->run_id);
  EXPECT_EQ(column(next.taken->run_id, "lease_expires_at IS NULL AND ended_at IS NOT NULL"), "true");
}

// Behind a pooler that opens a transaction of its own on each session, the lease's statements
// count once committed: another session sees each of them, also when a COMMIT was cut on its way
// and the lease was taken again on a fresh session.
TEST_F(RunLeaseTest, CountsOnceCommittedBehindAPoolerThatOpensTransactions) {
  const auto direct = TestUrl::parse(url_);
  testing::TransactionProxy proxy(static_cast<std::uint16_t>(std::stoi(direct.port)));
  auto through = direct;
  through.port = std::to_string(proxy.port());
  RetryPolicy retry;
  retry.first_pause = std::chrono::milliseconds(10);
  auto pool = create_pg_pool(io_.get_executor(), through.with("sslmode", "disable").str(), retry).value();
  proxy.cut_commits(1);
  const auto taken = take(*pool, run_on("host-a", 11));
  ASSERT_TRUE(taken.taken);
  EXPECT_EQ(proxy.commits_cut(), 1);
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM backfill_mint_accounts_runs WHERE lease_expires_at IS NOT NULL"), "1");
  EXPECT_EQ(renew(*pool, taken.taken->run_id, std::chrono::seconds(600)), LeaseRenewal::Renewed);
  EXPECT_EQ(column(taken.taken->run_id, "lease_expires_at > started_at + interval '600 s'"), "true");
  complete(*pool, taken.taken->run_id);
  EXPECT_EQ(column(taken.taken->run_id, "lease_expires_at IS NULL AND ended_at IS NOT NULL"), "true");
  EXPECT_GT(proxy.transactions_opened(), 1);
}

// A table that cannot take the row (a role without the right) fails with the server's words.
TEST_F(RunLeaseTest, ARunThatCannotWriteTheTableSaysWhy) {
  const auto role = "lease_reader_" + name_;
  db_->exec(
      fmt::format("CREATE ROLE {0} LOGIN PASSWORD 'reader'; GRANT SELECT ON backfill_mint_accounts_runs TO {0}", role));
  auto url = TestUrl::parse(url_);
  url.user = role;
  url.password = "reader";
  auto reader = create_pg_pool(io_.get_executor(), url.str()).value();
  const auto attempt = testing::run(io_, take_run_lease(*reader, run_on("host-a", 11)));
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().message(), "cannot take the lease of public.mint_accounts");
  EXPECT_THAT(attempt.error().one_line(), HasSubstr("permission denied for table backfill_mint_accounts_runs"));
  reader.reset();
  db_->exec(fmt::format("DROP OWNED BY {0}; DROP ROLE {0}", role));
}

}  // namespace
}  // namespace ds::db
