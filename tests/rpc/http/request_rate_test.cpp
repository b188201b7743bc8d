// The transport's rate: at most N requests in any window, however many callers ask at once, from
// however many threads; a caller that gives up waiting gets nothing.
#include "rpc/http/request_rate.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_task.hpp"

namespace ds::rpc {
namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// When each request held its place: from when it was let go until it ended.
struct Held {
  Clock::time_point from;
  Clock::time_point until;
};

class Ledger {
 public:
  void add(Held held) {
    const std::lock_guard lock(mutex_);
    held_.push_back(held);
  }
  // The most requests that were under way, or had ended less than `window` before, when one of
  // them was let go: what a node that counts arrivals in a window can have seen.
  [[nodiscard]] std::size_t most_within(Clock::duration window) const {
    const std::lock_guard lock(mutex_);
    std::size_t most = 0;
    for (const auto& at : held_) {
      const auto within = std::count_if(held_.begin(), held_.end(), [&](const Held& other) {
        return other.from <= at.from && at.from < other.until + window;
      });
      most = std::max(most, static_cast<std::size_t>(within));
    }
    return most;
  }
  [[nodiscard]] std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Held> held_;
};

// Takes `count` places one after the other, holding each for a few milliseconds (0 to 9, by turn).
asio::awaitable<void> ask(RequestRate& rate, Ledger& ledger, int count, int turn) {
  asio::steady_timer hold(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    auto permit = co_await rate.acquire();
    EXPECT_TRUE(permit.has_value());
    const auto from = Clock::now();
    hold.expires_after(std::chrono::milliseconds((i * 7 + turn * 3) % 10));
    co_await hold.async_wait(asio::use_awaitable);
    // Taken before the place is given back, so the ledger never shows a request shorter than the
    // rate held it.
    ledger.add({from, Clock::now()});
  }
}

TEST(RequestRateTest, NoWindowHoldsMoreThanTheRateFromOneExecutorOrFromSeveralThreads) {
  constexpr auto kWindow = 50ms;
  struct Case {
    const char* name;
    int threads;
    int callers_per_thread;
  };
  for (const auto& c : {Case{"four callers on one executor", 1, 4}, Case{"three threads of two callers", 3, 2}}) {
    SCOPED_TRACE(c.name);
    RequestRate rate(3, kWindow);
    Ledger ledger;
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        asio::io_context io;
        for (int k = 0; k < c.callers_per_thread; ++k) {
          asio::co_spawn(io, ask(rate, ledger, 8, t * c.callers_per_thread + k), asio::detached);
        }
        io.run();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ledger.size(), static_cast<std::size_t>(c.threads * c.callers_per_thread * 8));
    EXPECT_EQ(ledger.most_within(kWindow), 3u);
  }
}

TEST(RequestRateTest, ACallerThatStopsWaitingGetsNothing) {
  using namespace asio::experimental::awaitable_operators;
  RequestRate rate(1, 10s);
  auto first = testing::run_task(rate.acquire());
  ASSERT_TRUE(first.has_value());
  // The only place is taken: a caller that gives up after 20 ms goes away empty-handed.
  const auto outcome = testing::run_task([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto winner = co_await (rate.acquire() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(outcome);
  EXPECT_EQ(rate.per_second(), 1u);
}

}  // namespace
}  // namespace ds::rpc
