// The pool against a server that limits connections (max_connections, the slots reserved for
// superusers) and against a network path that stops forwarding. Each test has a private server,
// since it changes its settings.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "db/flaky_proxy.hpp"
#include "db/pg_pool.hpp"
#include "db/pg_test_support.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::db {
namespace {
namespace asio = boost::asio;
using testing::AdminConnection;
using testing::FlakyProxy;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::PrivateCluster;
using testing::TestUrl;
using namespace std::chrono_literals;

// The log lines of `text` that hold `needle`.
int lines_with(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class ConnectionLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::database_url().empty()) GTEST_SKIP() << "no test database (run through ctest)";
    server_ = std::make_unique<PrivateCluster>();
    server_->configure({"max_connections = 5", "superuser_reserved_connections = 0"});
  }

  std::shared_ptr<PgPool> make_pool(const std::string& url, RetryPolicy retry) {
    return create_pg_pool(io_.get_executor(), url, retry).value();
  }

  // Runs `count` writes with at most `concurrency` in flight and returns how many failed, with
  // the first failure's report.
  std::pair<int, std::string> write_many(PgPool& pool, const std::string& prefix, int count, int concurrency) {
    int next = 0;
    int failed = 0;
    std::string first_failure;
    for (int worker = 0; worker < concurrency; ++worker) {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            const std::vector<std::uint8_t> bytes{1, 2, 3};
            const boost::json::value document = {{"name", "limit test"}};
            while (next < count) {
              const auto address = prefix + std::to_string(next++);
              auto written = co_await upsert_mint_account(pool, address, bytes, document, 1);
              if (!written && failed++ == 0) first_failure = written.error().report();
            }
          },
          asio::detached);
    }
    io_.restart();
    io_.run();
    return {failed, first_failure};
  }

  asio::io_context io_;
  std::unique_ptr<PrivateCluster> server_;
};

// With one of five slots taken by another client, 32 writers at once get four connections: every
// write succeeds and one warning says so. Once the other client leaves, the pool's next try of one
// connection more gets through and the ceiling rises, without another warning.
TEST_F(ConnectionLimitTest, PoolGoesOnWithTheConnectionsTheServerGivesAndTakesMoreLater) {
  LogCapture log;
  auto other_client = std::make_unique<AdminConnection>(server_->url());
  RetryPolicy retry;
  retry.ceiling_probe_interval = 300ms;
  auto pool = make_pool(server_->url(), retry);

  const auto [failed, failure] = write_many(*pool, "limited_", 600, 32);
  EXPECT_EQ(failed, 0) << failure;
  EXPECT_EQ(pool->status().ceiling, 4u);
  EXPECT_EQ(pool->status().waiting, 0u);
  const auto warning = std::string(
      " WARN backfill_mint_accounts::pg_pool: the server refused more connections (sorry, too many clients "
      "already); going on with 4\n");
  EXPECT_EQ(lines_with(log.text(), warning), 1) << log.text();
  EXPECT_EQ(lines_with(log.text(), " WARN "), 1) << log.text();

  other_client.reset();
  std::this_thread::sleep_for(400ms);
  const auto [failed_later, failure_later] = write_many(*pool, "freed_", 600, 32);
  EXPECT_EQ(failed_later, 0) << failure_later;
  EXPECT_EQ(pool->status().ceiling, 5u);
  EXPECT_THAT(log.text(), HasSubstr(" INFO backfill_mint_accounts::pg_pool: the server took one more connection; "
                                    "going on with 5\n"));
  EXPECT_EQ(lines_with(log.text(), " WARN "), 1) << log.text();
  pool.reset();  // its connections take every slot
  EXPECT_EQ(AdminConnection(server_->url()).scalar("SELECT count(*) FROM mint_accounts"), "1200");
}

// A full server and no connection of the pool's own: waited for as a server that is not ready,
// within the retry budget, and then the usual failure with the server's words.
TEST_F(ConnectionLimitTest, FullServerWithoutAConnectionOfThePoolIsWaitedForWithinTheBudget) {
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "slots freed in time" : "slots never freed");
    LogCapture log;
    std::vector<std::unique_ptr<AdminConnection>> others;
    for (int i = 0; i < 5; ++i) others.push_back(std::make_unique<AdminConnection>(server_->url()));
    RetryPolicy retry;
    retry.budget = 2s;
    auto pool = make_pool(server_->url(), retry);
    std::jthread leave;
    if (freed) {
      leave = std::jthread([&others] {
        std::this_thread::sleep_for(700ms);
        others.clear();
      });
    }
    const auto [failed, failure] = write_many(*pool, freed ? "waited_" : "given_up_", 4, 4);
    leave = {};
    others.clear();
    EXPECT_THAT(log.text(), HasSubstr(" WARN backfill_mint_accounts::pg_pool: database not ready ("));
    EXPECT_THAT(log.text(), HasSubstr("sorry, too many clients already); waiting for up to 2 s"));
    EXPECT_THAT(log.text(), Not(HasSubstr("going on with")));
    if (freed) {
      EXPECT_EQ(failed, 0) << failure;
    } else {
      EXPECT_EQ(failed, 4);
      EXPECT_THAT(failure, HasSubstr("failed to get postgres client from pool"));
      EXPECT_THAT(failure, HasSubstr("sorry, too many clients already"));
    }
  }
}

// A path that stops forwarding under a statement: the statement is given up after the stall limit
// and sent again on a fresh connection once the path is back; without a limit nothing is given up.
TEST_F(ConnectionLimitTest, StatementWithoutAnAnswerIsGivenUpAndSentAgain) {
  LogCapture log;
  FlakyProxy proxy(static_cast<std::uint16_t>(std::stoi(TestUrl::parse(server_->url()).port)));
  auto through = TestUrl::parse(server_->url());
  through.port = std::to_string(proxy.port());
  RetryPolicy retry;
  retry.budget = 30s;
  retry.stall_limit = 500ms;
  auto pool = make_pool(through.with("sslmode", "disable").with("connect_timeout", "2").str(), retry);
  ASSERT_EQ(write_many(*pool, "warm_", 4, 4).first, 0);

  proxy.set_mode(FlakyProxy::Mode::Stall);
  auto back = std::jthread([&proxy] {
    std::this_thread::sleep_for(1500ms);
    proxy.set_mode(FlakyProxy::Mode::Forward);
  });
  const auto [failed, failure] = write_many(*pool, "stalled_", 8, 4);
  back = {};
  EXPECT_EQ(failed, 0) << failure;
  const auto text = log.text();
  // One warning, with the reason, however many statements the path held.
  EXPECT_THAT(text,
              HasSubstr(" WARN backfill_mint_accounts::pg_pool: database connection lost; retrying for up to 30 s "
                        "(no answer from the server in 0.5 s; the connection was given up)\n"));
  EXPECT_EQ(lines_with(text, "database connection lost; retrying for up to 30 s"), 1) << text;
  EXPECT_EQ(lines_with(text, " WARN "), 1) << text;
  EXPECT_THAT(text, HasSubstr("database connection is back after "));
  EXPECT_EQ(AdminConnection(server_->url()).scalar("SELECT count(*) FROM mint_accounts"), "12");
}

}  // namespace
}  // namespace ds::db
