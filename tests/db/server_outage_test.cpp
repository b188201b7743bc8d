// The pool and the row writer against a server that is starting up or goes away, played by a
// proxy in front of the test server.
#include <chrono>
#include <optional>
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
using testing::FlakyProxy;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::TestUrl;
using namespace std::chrono_literals;

// Every connection of a test goes through its own proxy, so switching the proxy's mode changes
// what the pool meets while the real server keeps running.
class ServerOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = testing::database_url();
    // The skip returns from SetUp with proxy_ still null; GoogleTest then leaves out the test
    // body, so nothing uses it.
    if (url.empty()) GTEST_SKIP() << "no test database (run through ctest, or set DS_TEST_DATABASE_URL)";
    auto through = TestUrl::parse(url);
    proxy_ = std::make_unique<FlakyProxy>(static_cast<std::uint16_t>(std::stoi(through.port)));
    through.port = std::to_string(proxy_->port());
    url_ = through.with("sslmode", "disable").str();
    app_ = testing::unique_name("outage");
  }

  std::shared_ptr<PgPool> make_pool(std::chrono::milliseconds budget) {
    RetryPolicy retry;
    retry.budget = budget;
    return create_pg_pool(io_.get_executor(), url_, retry).value();
  }

  // Sets the proxy's mode after `delay`, from another thread, while the test drives its io_context.
  std::jthread later(std::chrono::milliseconds delay, FlakyProxy::Mode mode) {
    // The jthread joins in its destructor, so the caller has to keep the returned object: dropped,
    // it would block for the whole delay before the test goes on.
    return std::jthread([this, delay, mode] {
      std::this_thread::sleep_for(delay);
      proxy_->set_mode(mode);
    });
  }

  // The address is taken by value because the coroutine first runs inside io_.run(), when the
  // temporary string it was spawned with is gone; the frame owns the copy.
  asio::awaitable<Result<void>> write(PgPool& pool, std::string address) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const boost::json::value document = {{"name", "outage test"}};
    co_return co_await upsert_mint_account(pool, address, bytes, document, 1);
  }

  asio::io_context io_;
  std::unique_ptr<FlakyProxy> proxy_;
  std::string url_;
  // Prefix for the addresses, so that rows left by an earlier run are not the ones written here.
  std::string app_;
};

TEST_F(ServerOutageTest, CheckWaitsForAServerThatIsStartingUp) {
  LogCapture log;
  auto pool = make_pool(10s);
  proxy_->set_mode(FlakyProxy::Mode::StartingUp);
  auto up = later(700ms, FlakyProxy::Mode::Forward);
  auto checked = testing::run(io_, check_upsert_target(*pool));
  ASSERT_TRUE(checked) << checked.error().report();
  EXPECT_THAT(log.text(), HasSubstr("WARN backfill_mint_accounts::pg_pool: database not ready (connection to server at "
                                    "\"127.0.0.1\", port " +
                                    std::to_string(proxy_->port()) +
                                    " failed: FATAL:  the database system is starting up); waiting for up to 10 s"));
  EXPECT_THAT(log.text(), HasSubstr("database connection is back after "));
}

TEST_F(ServerOutageTest, CheckWithoutABudgetFailsOnAServerThatIsStartingUp) {
  auto pool = make_pool(0ms);
  proxy_->set_mode(FlakyProxy::Mode::StartingUp);
  auto checked = testing::run(io_, check_upsert_target(*pool));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Failed to connect to the database");
  EXPECT_THAT(checked.error().chain()[1], HasSubstr("the database system is starting up"));
  // With no budget the first refusal is final: one accepted connection shows that nothing was
  // tried again.
  EXPECT_EQ(proxy_->accepted(), 1);
}

// Sixteen writes that lose their server wait together: one probe at a time with a growing pause
// (0.1 s, 0.2 s, 0.4 s, ...), not one connection attempt per waiting write, and all are written
// once the server is back.
TEST_F(ServerOutageTest, WritesWaitingForALostServerProbeItOneAtATime) {
  LogCapture log;
  auto pool = make_pool(30s);
  const auto write_sixteen = [&](const std::string& prefix) {
    std::vector<Result<void>> results;
    for (int i = 0; i < 16; ++i) {
      asio::co_spawn(io_, write(*pool, prefix + std::to_string(i)),
                     [&](std::exception_ptr, Result<void> r) { results.push_back(std::move(r)); });
    }
    // The spawned writes start in run(), so all sixteen are under way together. A finished run
    // leaves the context stopped, and without restart() the second round would return at once with
    // no results.
    io_.restart();
    io_.run();
    return results;
  };
  ASSERT_EQ(write_sixteen(app_ + "_warm").size(), 16u);
  ASSERT_EQ(pool->status().idle, 16u);

  // Writes begin once no connection is forwarded any more; started earlier, one could still get
  // through on a live connection and miss the outage.
  proxy_->set_mode(FlakyProxy::Mode::CloseAtAccept);
  while (proxy_->forwarding() > 0) std::this_thread::sleep_for(1ms);
  int probes = 0;
  // probes is a plain int: the main thread reads it after up.join(), which orders the two
  // accesses. Pauses of 0.1, 0.2, 0.4 and 0.8 s add up to 1.5 s, so about five attempts fit before
  // 1.6 s, while one per waiting write would give at least sixteen.
  auto up = std::jthread([&] {
    std::this_thread::sleep_for(1600ms);
    probes = proxy_->accepted();
    proxy_->set_mode(FlakyProxy::Mode::Forward);
  });
  const auto results = write_sixteen(app_ + "_");
  up.join();
  ASSERT_EQ(results.size(), 16u);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().report();
  EXPECT_GE(probes, 2);
  EXPECT_LE(probes, 6) << log.text();
  const auto text = log.text();
  const auto lost = text.find("database connection lost; retrying for up to 30 s");
  ASSERT_NE(lost, std::string::npos) << text;
  EXPECT_EQ(text.find("database connection lost", lost + 1), std::string::npos) << text;
}

// A server in a fast shutdown answers the statements it finished, lets in the sessions it had
// accepted, and ends its sessions one by one; the pool may read such an answer, finish such a
// login, or run a statement on a session not ended yet, after another session's loss. None of them
// shows the server back, and the next session to end is the same outage to the reader: the log
// says it was lost once, and back once a connection opened after the loss gets through.
TEST_F(ServerOutageTest, OnlyAConnectionOpenedAfterALossShowsTheServerBack) {
  struct Case {
    const char* name;
    bool held_opening;  // the proxy holds a new connection's login, else a statement's answer
  };
  for (const Case c : {Case{"a statement's answer", false}, Case{"a connection's opening", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto pool = make_pool(30s);
    ASSERT_TRUE(testing::run(io_, write(*pool, app_ + "_warm")));
    ASSERT_EQ(pool->status().idle, 1u);

    proxy_->set_mode(FlakyProxy::Mode::Stall);
    std::optional<Result<void>> held_write;
    std::optional<Result<PooledConnection>> held_connection;
    std::optional<PooledConnection> idle_one;
    if (c.held_opening) {
      // The idle connection is taken, so the next borrower opens one, which the proxy holds.
      idle_one.emplace(std::move(testing::run(io_, pool->get()).value()));
      asio::co_spawn(io_, pool->get(),
                     [&](std::exception_ptr, Result<PooledConnection> r) { held_connection.emplace(std::move(r)); });
    } else {
      asio::co_spawn(io_, write(*pool, app_ + "_held"),
                     [&](std::exception_ptr, Result<void> r) { held_write.emplace(std::move(r)); });
    }
    io_.restart();
    const auto held = [&] { return c.held_opening ? proxy_->accepted() > 0 : pool->statements_in_flight() > 0; };
    for (int i = 0; i < 5000 && !held(); ++i) {
      io_.poll();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(held());

    ASSERT_TRUE(pool->note_lost(pool->new_writer()));  // another writer's session ended meanwhile
    proxy_->set_mode(FlakyProxy::Mode::Forward);
    io_.restart();
    io_.run();
    if (c.held_opening) {
      ASSERT_TRUE(held_connection && *held_connection) << held_connection->error().report();
      held_connection.reset();
      idle_one.reset();
    } else {
      ASSERT_TRUE(held_write && *held_write) << held_write->error().report();
    }
    EXPECT_THAT(log.text(), Not(HasSubstr("is back"))) << log.text();

    // A session that is not ended yet answers a statement sent now; then it ends too.
    ASSERT_TRUE(testing::run(io_, write(*pool, app_ + "_after")));
    ASSERT_TRUE(pool->note_lost(pool->new_writer()));
    EXPECT_THAT(log.text(), Not(HasSubstr("is back"))) << log.text();

    // A connection opened now (the idle ones are taken) shows the server back.
    std::vector<PooledConnection> taken;
    while (pool->status().idle > 0) taken.push_back(testing::run(io_, pool->get()).value());
    ASSERT_TRUE(testing::run(io_, write(*pool, app_ + "_opened")));
    const auto text = log.text();
    EXPECT_THAT(text, HasSubstr("database connection is back after ")) << text;
    const auto lost = text.find("database connection lost");
    ASSERT_NE(lost, std::string::npos) << text;
    EXPECT_EQ(text.find("database connection lost", lost + 1), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ds::db
