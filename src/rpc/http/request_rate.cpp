/*
 * Limits how often requests go by lending out a fixed set of places. acquire claims an open place
 * under the mutex or sleeps until one may open; giving up a Permit stamps its place with the time
 * it opens again. Nothing wakes a waiter early, so it rescans after its own timer.
 */
#include "rpc/http/request_rate.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ds::rpc {
namespace asio = boost::asio;

// A rate of 0 becomes 1, since with no places acquire would wait forever.
RequestRate::RequestRate(std::uint32_t per_second, std::chrono::steady_clock::duration window)
    : window_(window), places_(std::max<std::uint32_t>(per_second, 1)) {}

RequestRate::Permit& RequestRate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first; clearing other.rate_ below keeps the moved place from
    // being released twice.
    release();
    rate_ = other.rate_;
    place_ = other.place_;
    other.rate_ = nullptr;
  }
  return *this;
}

void RequestRate::Permit::release() noexcept {
  if (rate_ == nullptr) return;
  const std::lock_guard lock(rate_->mutex_);
  auto& place = rate_->places_[place_];
  place.taken = false;
  place.free_from = Clock::now() + rate_->window_;
  rate_ = nullptr;
}

asio::awaitable<std::optional<RequestRate::Permit>> RequestRate::acquire() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Clock::time_point wake;
    {
      const std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      wake = now + window_;
      for (std::size_t i = 0; i < places_.size(); ++i) {
        auto& place = places_[i];
        if (place.taken) continue;
        if (place.free_from <= now) {
          place.taken = true;
          co_return Permit(this, i);
        }
        // With a one-second window, a place given back at 0.3 s makes a scan at 0.9 s sleep until
        // 1.3 s, not 1.9 s.
        wake = std::min(wake, place.free_from);
      }
    }
    // With every place taken, looking again a window later is soon enough: a place given back
    // meanwhile is free only a whole window after it was, so it is never found late.
    timer.expires_at(wake);
    const auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited == asio::error::operation_aborted) co_return std::nullopt;
  }
}

}  // namespace ds::rpc
