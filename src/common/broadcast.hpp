#pragma once

#include <cstdint>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ds {

/// Wakes every coroutine waiting on it at once. A waiter notes the generation it saw while it
/// looked at the state it waits on, and waits only while the generation is unchanged, so a
/// notification between looking and waiting is not lost.
///
/// Guarded by its owner's mutex: call generation() and notify() with `mutex` held; wait() takes it
/// itself while the wait starts.
class Broadcast {
 public:
  Broadcast(boost::asio::any_io_executor executor, std::mutex& mutex)
      : mutex_(mutex), timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

  void notify() {
    ++generation_;
    timer_.cancel();
  }

  /// Waits until notify() has been called since the waiter saw `seen`. Returns false when the wait
  /// ended without one (its executor stopped the wait).
  [[nodiscard]] boost::asio::awaitable<bool> wait(std::uint64_t seen) {
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, seen](auto handler) {
          std::lock_guard lock(mutex_);
          if (generation_ == seen) {
            timer_.async_wait(std::move(handler));
          } else {
            auto executor = timer_.get_executor();
            boost::asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(boost::system::error_code{});
            });
          }
        },
        token);
    std::lock_guard lock(mutex_);
    co_return generation_ != seen;
  }

 private:
  std::mutex& mutex_;
  boost::asio::steady_timer timer_;  // never expires; cancelled to wake the waiters
  std::uint64_t generation_ = 0;
};

}  // namespace ds
