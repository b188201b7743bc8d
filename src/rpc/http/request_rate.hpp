#pragma once

// How fast the transport may ask the node: at most N requests in any window of a second, every
// attempt counted (the transport's own retries and the caller's alike), as node providers count
// them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ds::rpc {

/// At most `per_second` requests in any `window`. A request holds its place from when it is let
/// go until a whole window after it has ended, so the node, which sees it arrive after it was let
/// go and before it ended, never sees more than `per_second` of them arrive within a window,
/// however long they take or however late they reach it. Requests that find every place taken
/// wait on a timer of their own executor; several may wait at once, from any thread.
class RequestRate {
 public:
  explicit RequestRate(std::uint32_t per_second, std::chrono::steady_clock::duration window = std::chrono::seconds(1));
  RequestRate(const RequestRate&) = delete;
  RequestRate& operator=(const RequestRate&) = delete;

  /// A request's place; it is given back, and counts for another window, when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : rate_(other.rate_), place_(other.place_) { other.rate_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class RequestRate;
    Permit(RequestRate* rate, std::size_t place) : rate_(rate), place_(place) {}
    void release() noexcept;
    RequestRate* rate_;
    std::size_t place_;
  };

  /// Waits until a request may go; nothing when the waiting call was cancelled. The permit must
  /// not outlive this object.
  boost::asio::awaitable<std::optional<Permit>> acquire();

  [[nodiscard]] std::uint32_t per_second() const noexcept { return static_cast<std::uint32_t>(places_.size()); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Place {
    bool taken = false;
    Clock::time_point free_from{};
  };

  std::chrono::steady_clock::duration window_;
  std::mutex mutex_;
  std::vector<Place> places_;
};

}  // namespace ds::rpc
