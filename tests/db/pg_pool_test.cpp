/*
 * Exercises the connection pool against a real PostgreSQL server: lending and reuse, the limit on
 * connections, the order of waiters, lost connections, cancellation, shutdown and what reaches the
 * log. The fixture owns an event loop that moves only while a test drives it, so a test can stop
 * it, change something on the server through a separate admin connection, and let the pool find
 * out afterwards. Results are checked from both ends, by the pool's own status() and by the
 * server's pg_stat_activity, where the test's unique application_name picks out its connections.
 * Pools are locals of the test bodies and therefore go before the fixture's loop.
 */
#include "db/pg_pool.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include "db/pg_test_support.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::TestUrl;

// Each test tags its connections with its own application_name and writes its own addresses, so
// tests can run in parallel against the one server.
class PgPoolTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here and keeps the test body from running, so no test sees a null
  // admin_.
  void SetUp() override {
    url_ = testing::database_url();
    if (url_.empty()) GTEST_SKIP() << "no test database (run through ctest, or set DS_TEST_DATABASE_URL)";
    app_ = testing::unique_name("pool");
    admin_ = std::make_unique<AdminConnection>(url_);
  }

  // The pool's connections carry the tag and the admin connection, opened from the plain url_,
  // does not, so backends() leaves the admin out of its count.
  std::string pool_url() const { return TestUrl::parse(url_).with("application_name", app_).str(); }

  // Throws when the pool cannot be made, because a gtest ASSERT cannot be used in a function that
  // returns a value; the exception fails the test with the full report.
  std::shared_ptr<PgPool> make_pool(const std::string& url, RetryPolicy retry = {}) {
    auto pool = create_pg_pool(io_.get_executor(), url, retry);
    if (!pool) throw std::runtime_error(pool.error().report());
    return *pool;
  }

  // Counts what the server has open, which can lag behind or differ from the pool's own status().
  int backends() {
    return std::stoi(*admin_->scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app_ + "'"));
  }

  // Waits until the server shows `count` connections of this test (the server notices closed
  // connections asynchronously).
  bool wait_for_backends(int count) {
    // At most 500 rounds with 10 ms between them, so a count that is never reached fails after
    // about 5 s instead of hanging the test.
    for (int i = 0; i < 500; ++i) {
      if (backends() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts a transaction on a separate connection that holds the row `address` locked, so that a
  // write of that address waits inside the server until `locker` rolls back.
  std::unique_ptr<AdminConnection> lock_row(const std::string& address) {
    // The inserted row stays uncommitted, and PostgreSQL makes another insert of the same key wait
    // until that transaction ends. After ROLLBACK the row has never existed, so the waiting write
    // inserts its own. The caller must keep the returned connection for as long as the lock is
    // needed.
    auto locker = std::make_unique<AdminConnection>(url_);
    locker->exec("BEGIN");
    locker->exec("INSERT INTO public.mint_accounts (program_derived_address, version, bytes) VALUES ('" + address +
                 "', 0, '')");
    return locker;
  }

  // Drives `io` until this test's write waits for the row lock inside the server.
  bool run_until_waiting_on_lock(asio::io_context& io) {
    // The server is asked first and the loop driven for 10 ms after that, so on success nothing
    // more runs on the client. Whatever the test does next, such as killing the backend, happens
    // before the pool can react.
    for (int i = 0; i < 500; ++i) {
      if (admin_->scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app_ +
                         "' AND wait_event_type = 'Lock'") == "1") {
        return true;
      }
      // run_for leaves the context stopped when it runs out of work, and a stopped context would
      // return at once from the next call.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The address is taken by value because the coroutine starts later, when the caller's temporary
  // string may be gone. The bytes and the document live in the coroutine's frame, so they stay
  // valid while the upsert is suspended.
  asio::awaitable<Result<void>> write(PgPool& pool, std::string address) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const boost::json::value document = {{"name", "pool test"}};
    co_return co_await upsert_mint_account(pool, address, bytes, document, 1);
  }

  // Runs `count` writes with at most `concurrency` in flight and returns their results.
  std::vector<Result<void>> write_many(PgPool& pool, int count, int concurrency) {
    // The workers share `next` and `results` without a lock since one thread runs io_ and they
    // switch only at co_await. A number is taken by next++ before the write suspends, so no two
    // workers get the same address. Results stand in the order of completion, not of the
    // addresses.
    std::vector<Result<void>> results;
    int next = 0;
    for (int worker = 0; worker < concurrency; ++worker) {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            while (next < count) {
              const auto address = app_ + "_" + std::to_string(next++);
              results.push_back(co_await write(pool, address));
            }
          },
          asio::detached);
    }
    // An earlier run that finished its work left the context stopped. The run below returns when
    // the workers are done, which keeps their references to the locals here valid.
    io_.restart();
    io_.run();
    return results;
  }

  // Shared by the pools a test makes. Tests that destroy the loop or run it on several threads
  // make their own instead.
  asio::io_context io_;
  std::string url_;
  std::string app_;
  std::unique_ptr<AdminConnection> admin_;
};

// Forwards TCP connections to the test server on a thread of its own and counts them, failed
// attempts included: what the server sees of the pool's connecting.
class CountingRelay {
 public:
  // Port 0 lets the kernel choose a free port, which port() reports. The accept loop is spawned
  // before the thread starts, as run() would return at once from a context with no work.
  CountingRelay(const std::string& host, const std::string& port)
      : upstream_(*asio::ip::tcp::resolver(io_).resolve(host, port).begin()),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although the accept loop and the pumps are still waiting. The join
  // must come before the members are destroyed, because the thread uses them.
  ~CountingRelay() {
    io_.stop();
    thread_.join();
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  [[nodiscard]] std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  using Socket = asio::ip::tcp::socket;

  // Counts a client as soon as it is accepted, before the upstream connection is made. Each pair
  // of sockets is then served by two pumps, one for each direction, while the loop goes back to
  // accepting.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Held by shared_ptr because both pumps use the two sockets and either may finish first.
      auto client = std::make_shared<Socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      ++accepted_;
      auto server = std::make_shared<Socket>(io_);
      co_await server->async_connect(upstream_, asio::use_awaitable);
      asio::co_spawn(io_, pump(client, server), asio::detached);
      asio::co_spawn(io_, pump(server, client), asio::detached);
    }
  }

  // Copies one direction until reading or writing fails; as_tuple hands errors back as values, so
  // an ordinary close does not throw.
  static asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [read_error, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (read_error) break;
      auto [write_error, written] =
          co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (write_error) break;
    }
    boost::system::error_code ignored;
    // Passes the end of the stream on by closing the sending side alone, so the opposite pump can
    // still deliver what is on its way. The error is ignored because the peer may already be gone.
    to->shutdown(Socket::shutdown_send, ignored);
  }

  // Members are initialised in the order of their declaration, and the endpoint's resolver and the
  // acceptor are built on io_, so it has to stay first.
  asio::io_context io_;
  asio::ip::tcp::endpoint upstream_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Under `prefer`, a server without TLS declines the first connection's request; the pool then
// connects in plain text at once instead of asking again on each new connection.
TEST_F(PgPoolTest, PreferAsksAServerWithoutTlsOnlyOnce) {
  const auto direct = TestUrl::parse(pool_url());
  // A server that offers TLS would accept the request, and there would be no refusal to remember.
  ASSERT_EQ(admin_->scalar("SHOW ssl"), "off") << "this test needs the plain test server";
  CountingRelay relay(direct.host, direct.port);
  auto via_relay = direct.with("sslmode", "prefer");
  via_relay.host = "127.0.0.1";
  via_relay.port = relay.port();
  auto pool = make_pool(via_relay.str());

  // With 32 writers at once the pool opens connections up to its limit, which gives it many
  // chances to repeat the declined request.
  const auto results = write_many(*pool, 200, 32);
  ASSERT_EQ(results.size(), 200u);
  for (const auto& result : results) ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(pool->status().opened, kMaxPoolConnections);
  // One TCP connection beyond those the pool counts as opened is allowed for, the one spent on the
  // declined request. Asking again on later connections would raise the number.
  EXPECT_EQ(relay.accepted(), static_cast<int>(kMaxPoolConnections) + 1);
}

TEST_F(PgPoolTest, ReusesOneConnectionForSequentialWrites) {
  auto pool = make_pool(pool_url());
  // Each write runs to its end before the next begins, so its connection is back in the pool and
  // there is no reason to open a second.
  for (int i = 0; i < 5; ++i) {
    auto written = testing::run(io_, write(*pool, app_ + "_" + std::to_string(i)));
    ASSERT_TRUE(written) << written.error().report();
  }
  const auto status = pool->status();
  EXPECT_EQ(status.opened, 1u);
  EXPECT_EQ(status.idle, 1u);
  EXPECT_EQ(status.lent, 0u);
  EXPECT_EQ(backends(), 1);
}

// libpq keeps a connection's send buffer at the size of the largest statement it sent: a connection
// that sent more than kLargestKeptMessageBytes is closed when it comes back, one that sent less is
// lent again.
TEST_F(PgPoolTest, AConnectionThatSentALargeStatementIsClosedWhenItComesBack) {
  const boost::json::value document = {{"name", "pool test"}};
  for (const bool large : {false, true}) {
    auto pool = make_pool(pool_url());
    // In the large case the bytes alone reach the limit, and the statement's other parts take it
    // over. In the small case 1024 bytes are left for those parts, so the whole message stays
    // below it.
    const std::vector<std::uint8_t> bytes(large ? kLargestKeptMessageBytes : kLargestKeptMessageBytes - 1024, 7);
    // The second write shows what became of the first one's connection. If it was closed, two are
    // opened and none is idle at the end; if it was kept, one is opened and idle.
    for (int i = 0; i < 2; ++i) {
      auto written = testing::run(io_, upsert_mint_account(*pool, app_ + "_" + std::to_string(i), bytes, document, 1));
      ASSERT_TRUE(written) << written.error().report();
    }
    const auto status = pool->status();
    EXPECT_EQ(status.opened, large ? 2u : 1u) << large;
    EXPECT_EQ(status.idle, large ? 0u : 1u) << large;
  }
}

TEST_F(PgPoolTest, MoreConcurrentWritesThanConnectionsAllSucceedOnSixteenBackends) {
  auto pool = make_pool(pool_url());
  std::atomic<bool> done{false};
  std::atomic<int> most_backends{0};
  // Samples the server from another thread while this one is busy in write_many. It opens its own
  // connection, since a libpq connection must not be used by two threads at once.
  std::thread watcher([&] {
    AdminConnection watch(url_);
    while (!done) {
      const int now =
          std::stoi(*watch.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app_ + "'"));
      // Reading and then storing is enough here because this thread is the one writer of the
      // maximum.
      most_backends = std::max(most_backends.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto results = write_many(*pool, 400, 48);
  done = true;
  watcher.join();

  ASSERT_EQ(results.size(), 400u);
  for (const auto& result : results) ASSERT_TRUE(result) << result.error().report();
  const auto status = pool->status();
  EXPECT_EQ(status.opened, kMaxPoolConnections);  // 48 borrowers at once: every slot opened one
  EXPECT_EQ(status.idle, kMaxPoolConnections);
  EXPECT_EQ(status.lent, 0u);
  EXPECT_EQ(status.waiting, 0u);
  // Samples 2 ms apart can miss the peak, so the server's side is checked as an upper bound, and
  // below merely for being more than one.
  EXPECT_LE(most_backends.load(), static_cast<int>(kMaxPoolConnections));
  EXPECT_GT(most_backends.load(), 1);
  // The backslash keeps the underscore before % from acting as LIKE's single-character wildcard. A
  // count of 400 shows that each write stored a row under its own address.
  EXPECT_EQ(
      admin_->scalar("SELECT count(*) FROM public.mint_accounts WHERE program_derived_address LIKE '" + app_ + "\\_%'"),
      "400");
}

TEST_F(PgPoolTest, WorksWithAnEventLoopRunByManyThreads) {
  asio::io_context io(4);
  auto pool = create_pg_pool(io.get_executor(), pool_url()).value();
  // Atomic because the workers run on four threads. Each of the 40 workers stops at the first
  // number that is 300 or more, so the counter ends at 340 while the numbers 0 to 299 are written
  // once each.
  std::atomic<int> next{0};
  std::atomic<int> written{0};
  std::atomic<int> failed{0};
  for (int worker = 0; worker < 40; ++worker) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = next++; i < 300; i = next++) {
            auto result = co_await write(*pool, app_ + "_" + std::to_string(i));
            ++(result ? written : failed);
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // The four threads share one context, and run() returns in each when the last worker has
  // finished, which is what ends the joins.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 300);
  EXPECT_EQ(failed.load(), 0);
  const auto status = pool->status();
  EXPECT_EQ(status.lent, 0u);
  EXPECT_EQ(status.waiting, 0u);
  EXPECT_LE(status.opened, kMaxPoolConnections);
  pool.reset();
}

TEST_F(PgPoolTest, LendsTheConnectionIdleLongestFirst) {
  auto pool = make_pool(pool_url());
  auto take = [&]() { return testing::run(io_, pool->get()); };
  // All three connections are held together, so the pool has to open three; their backend process
  // ids tell them apart later.
  std::vector<PooledConnection> held;
  std::vector<int> pids;
  for (int i = 0; i < 3; ++i) {
    auto connection = take();
    ASSERT_TRUE(connection) << connection.error().report();
    pids.push_back((*connection)->backend_pid());
    held.push_back(std::move(*connection));
  }
  // Returned in the order 1, 0, 2: connection 1 has been idle longest.
  { auto back = std::move(held[1]); }
  { auto back = std::move(held[0]); }
  { auto back = std::move(held[2]); }
  auto first = take();
  auto second = take();
  ASSERT_TRUE(first && second);
  // Both come from the idle ones, oldest return first: connection 1 and then connection 0. A pool
  // that lent the latest return first would give connection 2 here.
  EXPECT_EQ((*first)->backend_pid(), pids[1]);
  EXPECT_EQ((*second)->backend_pid(), pids[0]);
  EXPECT_EQ(pool->status().opened, 3u);
}

TEST_F(PgPoolTest, WaitingBorrowersAreServedInArrivalOrder) {
  auto pool = make_pool(pool_url());
  std::vector<PooledConnection> held;
  // Takes the whole pool, so the borrowers started below can do nothing but queue.
  for (std::size_t i = 0; i < kMaxPoolConnections; ++i) {
    auto connection = testing::run(io_, pool->get());
    ASSERT_TRUE(connection) << connection.error().report();
    held.push_back(std::move(*connection));
  }
  std::vector<int> served;
  // Keeps what the waiters were lent. If a waiter dropped its connection at once, that return
  // would serve the next waiter, and one pop_back below could empty the queue.
  std::vector<PooledConnection> served_connections;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> asio::awaitable<void> {
          auto connection = co_await pool->get();
          if (connection) {
            served.push_back(i);
            served_connections.push_back(std::move(*connection));
          }
        },
        asio::detached);
  }
  io_.restart();
  // poll() runs what is ready and returns; run() would block here, since the waiters cannot finish
  // while the connections are held.
  io_.poll();
  EXPECT_EQ(pool->status().waiting, 3u);
  EXPECT_TRUE(served.empty());

  for (int expected = 1; expected <= 3; ++expected) {
    // Destroying the last held connection gives it back, and exactly one more waiter must then be
    // served.
    held.pop_back();
    io_.restart();
    io_.poll();
    EXPECT_EQ(served.size(), static_cast<std::size_t>(expected));
  }
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool->status().opened, kMaxPoolConnections);  // the waiters got returned connections
}

TEST_F(PgPoolTest, ServerDownMakesEveryWriteFailButNotTheCreation) {
  // Nothing listens on port 1: every connection attempt is refused, and is waited out for the
  // retry budget, as a server that went away is.
  auto down = TestUrl::parse(url_);
  down.port = "1";
  LogCapture log;
  auto pool = make_pool(down.str(), RetryPolicy{.budget = std::chrono::milliseconds(300)});
  // More writes than workers, so writes begin at different times during and after the first wait.
  const auto results = write_many(*pool, 20, 8);
  ASSERT_EQ(results.size(), 20u);
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to get postgres client from pool");
    ASSERT_EQ(result.error().cause_count(), 1u);
    // Index 0 of the chain is the message checked above, and index 1 is its cause, the server's
    // refusal.
    EXPECT_THAT(result.error().chain()[1], HasSubstr("Connection refused"));
    EXPECT_THAT(result.error().report(), Not(HasSubstr(down.password)));
  }
  const auto status = pool->status();
  // An attempt that failed must leave no trace in the counts, or the pool would slowly lose slots
  // to connections it never had.
  EXPECT_EQ(status.lent, 0u);
  EXPECT_EQ(status.idle, 0u);
  EXPECT_EQ(status.opened, 0u);
  // One warning for the whole wait, however many writes waited.
  const auto text = log.text();
  const auto warned = text.find(" WARN backfill_mint_accounts::pg_pool: database not ready (connection to server at");
  ASSERT_NE(warned, std::string::npos) << text;
  // Searches on from just after the first warning, so a second one from any part of the pool fails
  // the test.
  EXPECT_EQ(text.find(" WARN ", warned + 1), std::string::npos) << text;
}

TEST_F(PgPoolTest, ConnectTimeoutOfTheUrlLimitsOpeningAConnection) {
  // The kernel completes the TCP handshake for a listener that never accepts, and no answer to the
  // start-up ever comes: only connect_timeout ends the wait.
  asio::ip::tcp::acceptor silent(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto url = TestUrl::parse(url_);
  url.port = std::to_string(silent.local_endpoint().port());
  // One attempt: a server that lets no connection in is otherwise waited for within the budget.
  auto pool = make_pool(url.with("connect_timeout", "1").str(), RetryPolicy{.budget = std::chrono::seconds(0)});
  auto written = testing::run(io_, write(*pool, app_ + "_timeout"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to get postgres client from pool");
  EXPECT_THAT(written.error().chain()[1], HasSubstr("timeout expired"));
  EXPECT_EQ(pool->status().lent, 0u);
}

TEST_F(PgPoolTest, IdleConnectionClosedByTheServerIsDiscardedAtCheckout) {
  LogCapture log;
  auto pool = make_pool(pool_url());
  ASSERT_TRUE(testing::run(io_, write(*pool, app_ + "_before")));
  ASSERT_EQ(backends(), 1);
  admin_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app_ + "'");
  // Without this wait the next write could borrow the connection before its server process has
  // ended, and the loss would show up during the write instead of at checkout.
  ASSERT_TRUE(wait_for_backends(0));

  auto written = testing::run(io_, write(*pool, app_ + "_after"));
  ASSERT_TRUE(written) << written.error().report();
  // `opened` counts over the pool's life: the dead connection and its replacement make 2, although
  // a single one is idle.
  EXPECT_EQ(pool->status().opened, 2u);
  EXPECT_EQ(pool->status().idle, 1u);
  const auto lines = log.text();
  EXPECT_THAT(lines, HasSubstr(" WARN backfill_mint_accounts::pg_pool: Connection error: FATAL: "
                               "terminating connection due to administrator command\n"));
  EXPECT_THAT(lines, HasSubstr(" WARN backfill_mint_accounts::pg_pool: Connection could not be recycled: "
                               "Connection closed\n"));
}

TEST_F(PgPoolTest, ConnectionLostDuringAWriteIsWrittenAgainOnAFreshConnection) {
  LogCapture log;
  auto pool = make_pool(pool_url());
  // The write waits on a row lock held by the admin connection, then loses its server process;
  // the lock is gone by the time the write is sent again.
  const auto address = app_ + "_locked";
  auto locker = lock_row(address);
  std::optional<Result<void>> outcome;
  // The optional keeps a write that has not finished apart from one that finished with an error.
  asio::co_spawn(io_, write(*pool, address), [&](std::exception_ptr, Result<void> r) { outcome = std::move(r); });
  ASSERT_TRUE(run_until_waiting_on_lock(io_));
  // The loop is not driven between here and the run below, so the client learns of the loss when
  // the lock is already released and the repeated write has nothing to wait for.
  admin_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app_ + "'");
  locker->exec("ROLLBACK");
  io_.restart();
  io_.run();

  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error().report();
  // write() sends version 1 while the locker inserted 0, so a 1 proves that the stored row is the
  // pool's.
  EXPECT_EQ(admin_->scalar("SELECT version FROM mint_accounts WHERE program_derived_address = '" + address + "'"), "1");
  EXPECT_EQ(pool->status().opened, 2u);
  const auto text = log.text();
  // The loss's one warning gives the server's words.
  EXPECT_THAT(text, ContainsRegex("WARN backfill_mint_accounts::pg_pool: database connection lost; retrying for up to "
                                  "60 s \\(FATAL: +terminating connection due to administrator command"));
  EXPECT_THAT(text, HasSubstr("INFO backfill_mint_accounts::pg_pool: database connection is back after "));
}

TEST_F(PgPoolTest, WithoutARetryBudgetAConnectionLostDuringAWriteFailsThatWriteOnly) {
  LogCapture log;
  // A budget of zero allows no second send, so the loss becomes the result of the write.
  auto pool = make_pool(pool_url(), RetryPolicy{.budget = std::chrono::milliseconds(0)});
  const auto address = app_ + "_locked";
  auto locker = lock_row(address);
  std::optional<Result<void>> outcome;
  asio::co_spawn(io_, write(*pool, address), [&](std::exception_ptr, Result<void> r) { outcome = std::move(r); });
  ASSERT_TRUE(run_until_waiting_on_lock(io_));
  admin_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + app_ + "'");
  io_.restart();
  io_.run();
  // The lock can be held until after the run because nothing is sent again that would wait for it.
  locker->exec("ROLLBACK");

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  // This is the message of a failed statement; a failure to obtain a connection has another one,
  // "failed to get postgres client from pool".
  EXPECT_EQ(outcome->error().message(), "failed inserting mint account db");
  EXPECT_THAT(outcome->error().chain()[1], HasSubstr("terminating connection due to administrator command"));
  EXPECT_THAT(log.text(), HasSubstr("Connection error: "));
  EXPECT_THAT(log.text(), Not(HasSubstr("retrying")));

  // The broken connection is reported at the next checkout and replaced.
  auto written = testing::run(io_, write(*pool, app_ + "_next"));
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_THAT(log.text(), HasSubstr("Connection could not be recycled: Connection closed"));
  EXPECT_EQ(pool->status().opened, 2u);
}

TEST_F(PgPoolTest, CancelledWaiterLeavesTheQueue) {
  auto pool = make_pool(pool_url());
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < kMaxPoolConnections; ++i) {
    auto connection = testing::run(io_, pool->get());
    ASSERT_TRUE(connection);
    held.push_back(std::move(*connection));
  }
  asio::cancellation_signal cancel;
  std::optional<Result<PooledConnection>> outcome;
  // The slot is attached to the completion handler, and co_spawn passes cancellation from there to
  // the coroutine, so emitting the signal reaches the wait inside get().
  asio::co_spawn(io_, pool->get(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, Result<PooledConnection> r) { outcome = std::move(r); }));
  io_.restart();
  io_.poll();
  ASSERT_EQ(pool->status().waiting, 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io_.restart();
  io_.poll();
  ASSERT_TRUE(outcome.has_value());
  // Cancellation ends the wait with an error in the result, not with a connection.
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(pool->status().waiting, 0u);
  held.clear();
  EXPECT_EQ(pool->status().lent, 0u);
  // With the waiter gone from the queue, returned connections become idle. One handed to a
  // cancelled waiter would be missing from this count.
  EXPECT_EQ(pool->status().idle, kMaxPoolConnections);
}

TEST_F(PgPoolTest, WriteCancelledWhileTheServerWorksGivesItsConnectionBack) {
  auto pool = make_pool(pool_url());
  const auto address = app_ + "_cancelled";
  auto locker = lock_row(address);
  asio::cancellation_signal cancel;
  std::optional<Result<void>> outcome;
  asio::co_spawn(
      io_, write(*pool, address),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<void> r) { outcome = std::move(r); }));
  ASSERT_TRUE(run_until_waiting_on_lock(io_));
  ASSERT_EQ(pool->status().lent, 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io_.restart();
  // Runs until no work is left, so this also shows that a cancelled write leaves nothing waiting
  // on the loop. The row lock is still held meanwhile, so the write cannot end by succeeding.
  io_.run();
  locker->exec("ROLLBACK");

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "failed inserting mint account db");
  // The connection was in the middle of a statement, so it is closed rather than lent again.
  const auto status = pool->status();
  EXPECT_EQ(status.lent, 0u);
  EXPECT_EQ(status.idle, 0u);
  EXPECT_TRUE(wait_for_backends(0));
  // The slot of the closed connection must be free again for a new one to be opened.
  ASSERT_TRUE(testing::run(io_, write(*pool, app_ + "_after")));
}

TEST_F(PgPoolTest, DestroyingTheEventLoopReleasesBorrowersAndThePool) {
  // Observes the pool without keeping it alive, so that the end of the test can tell whether
  // anything else still does.
  std::weak_ptr<PgPool> watch;
  std::unique_ptr<AdminConnection> locker;
  {
    // Held by pointer so that the loop can be destroyed at a chosen moment, with coroutines still
    // suspended in it.
    auto io = std::make_unique<asio::io_context>();
    auto pool = create_pg_pool(io->get_executor(), pool_url()).value();
    watch = pool;
    std::vector<PooledConnection> held;
    // One write blocked in the server on a row lock, and borrowers queued behind a full pool.
    locker = lock_row(app_ + "_blocked");
    asio::co_spawn(*io, write(*pool, app_ + "_blocked"), asio::detached);
    ASSERT_TRUE(run_until_waiting_on_lock(*io));
    // Starts at 1 because the blocked write already has one of the connections.
    for (std::size_t i = 1; i < kMaxPoolConnections; ++i) {
      std::optional<Result<PooledConnection>> got;
      asio::co_spawn(*io, pool->get(), [&](std::exception_ptr, Result<PooledConnection> r) { got = std::move(r); });
      // The loop cannot simply be run to its end, as the blocked write never finishes; it is
      // stepped until the connection arrives or the deadline passes.
      const auto give_up = std::chrono::steady_clock::now() + testing::kTaskDeadline;
      while (!got && std::chrono::steady_clock::now() < give_up) io->run_one_for(std::chrono::seconds(1));
      io->restart();
      ASSERT_TRUE(got) << "connection " << i << " was not lent within " << testing::kTaskDeadline.count() << " s";
      ASSERT_TRUE(*got) << got->error().report();
      held.push_back(std::move(**got));
    }
    for (int i = 0; i < 4; ++i) asio::co_spawn(*io, write(*pool, app_ + "_queued"), asio::detached);
    io->poll();
    EXPECT_EQ(pool->status().waiting, 4u);
    EXPECT_EQ(pool->status().lent, kMaxPoolConnections);
    // Returned while four writes are queued. The loop is not driven again, so those writes are
    // destroyed before they can go on.
    held.clear();
    pool.reset();
    io.reset();  // destroys the suspended coroutines, their connections and their waits
  }
  locker->exec("ROLLBACK");
  // The suspended coroutines and the pool must not own each other in a circle, or the pool would
  // survive its last outside owner and the loop.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(wait_for_backends(0));
}

TEST_F(PgPoolTest, DroppingThePoolClosesIdleConnections) {
  auto pool = make_pool(pool_url());
  const auto results = write_many(*pool, 12, 4);
  for (const auto& result : results) ASSERT_TRUE(result);
  // Four workers at once need four connections, and they stay open on the server while idle.
  EXPECT_EQ(backends(), 4);
  pool.reset();
  EXPECT_TRUE(wait_for_backends(0));
}

TEST_F(PgPoolTest, ServerNoticesGoToTheLogNotToStandardError) {
  LogCapture log;
  auto pool = make_pool(pool_url());
  ::testing::internal::CaptureStderr();
  // The lambda is called on the spot and its coroutine refers to the captures in the closure. That
  // closure lives until the end of this full statement, and run() finishes the coroutine within
  // it.
  auto ran = testing::run(io_, [&]() -> asio::awaitable<Result<void>> {
    auto connection = co_await pool->get();
    if (!connection) co_return tl::unexpected(connection.error());
    co_return co_await (*connection)
        ->execute("DO $$ BEGIN RAISE WARNING 'careful: %', 42; RAISE NOTICE 'fyi'; END $$", {});
  }());
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << ran.error().report();
  EXPECT_EQ(err, "");
  // RAISE puts 42 in the place of the %, and the server's severity decides the level: WARNING is
  // logged as WARN and NOTICE as INFO.
  EXPECT_THAT(log.text(), HasSubstr(" WARN backfill_mint_accounts::pg_pool: WARNING: careful: 42\n"));
  EXPECT_THAT(log.text(), HasSubstr(" INFO backfill_mint_accounts::pg_pool: NOTICE: fyi\n"));
}

TEST_F(PgPoolTest, NoPasswordInAnyMessage) {
  LogCapture log;
  auto wrong = TestUrl::parse(pool_url());
  wrong.password = "Wr0ngPassw0rd";
  // Creating the pool succeeds even with a wrong password because no connection is opened yet; the
  // server's refusal comes with the first write.
  auto pool = make_pool(wrong.str());
  auto written = testing::run(io_, write(*pool, app_ + "_denied"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to get postgres client from pool");
  EXPECT_THAT(written.error().report(), HasSubstr("password authentication failed"));
  EXPECT_THAT(written.error().report(), Not(HasSubstr("Wr0ngPassw0rd")));

  auto right = TestUrl::parse(url_);
  // An empty database name fails at creation, before any connection, so this covers the message of
  // the other failure path.
  auto missing = create_pg_pool(io_.get_executor(), right.with_database("").str());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().report(), Not(HasSubstr(right.password)));
  EXPECT_THAT(log.text(), Not(HasSubstr(right.password)));
  EXPECT_THAT(log.text(), Not(HasSubstr("Wr0ngPassw0rd")));
}

// Wrong passwords with escapes and delimiters, written in each form that reaches the server (or
// that libpq cuts up on the way): neither the failure nor the log shows any part of one.
TEST_F(PgPoolTest, NoPartOfAWrongPasswordInTheFailure) {
  // Each password is tried percent-encoded before the host, percent-encoded as a query parameter,
  // and quoted in the keyword form; one without an '@' is also tried unescaped in the URL.
  const auto base = TestUrl::parse(pool_url());
  for (const std::string password : testing::kHostilePasswords) {
    const auto encoded = testing::percent_encoded(password);
    const auto quoted = testing::single_quoted(password);
    auto in_userinfo = base;
    in_userinfo.password = encoded;
    // The password before the host is emptied so that the one in the query is the one under test.
    auto in_query = base;
    in_query.password = "";
    auto as_written = base;
    as_written.password = password;
    std::vector<std::string> urls = {
        in_userinfo.str(),
        in_query.with("password", encoded).str(),
        fmt::format("host={} port={} user={} dbname={} application_name={} password={}", base.host, base.port,
                    base.user, base.database, app_, quoted),
    };
    // Unescaped, the rest of the password becomes the host when it holds an '@', which would need
    // a name lookup; every other delimiter fails in libpq or on the port.
    if (password.find('@') == std::string::npos) urls.push_back(as_written.str());
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      // A fresh capture for each URL ties a leaked part to the form that caused it, which the
      // trace above names.
      LogCapture log;
      std::string shown;
      // Some forms are rejected while the string is parsed and others when the server is asked, so
      // the text to search comes from whichever step failed.
      if (auto pool = create_pg_pool(io_.get_executor(), url)) {
        auto written = testing::run(io_, write(**pool, app_ + "_denied"));
        ASSERT_FALSE(written);
        shown = written.error().report();
      } else {
        shown = pool.error().report();
      }
      // Report and log are searched together for parts of all three spellings, since a message may
      // quote the password as it was written in the URL and not as the server received it.
      EXPECT_EQ(testing::shown_part(shown + log.text(), {password, encoded, quoted}), std::nullopt) << shown;
    }
  }
}

}  // namespace
}  // namespace ds::db
