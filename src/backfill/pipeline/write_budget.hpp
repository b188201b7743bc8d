#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/broadcast.hpp"

namespace ds::backfill::pipeline {

/// The bytes the writes of a run hold at most at once, every writer together: the rows read back
/// from the spill file and not yet written, and the copies their statements are made of (a
/// batch's arrays, and what libpq copies of the parameters to send them). An account may hold up
/// to 10 MiB, so a bound in rows alone bounds nothing.
inline constexpr std::size_t kWriteMemoryBytes = std::size_t{64} << 20;

/// A batch is cut once its rows hold this many bytes, or at the batch size, whichever comes first
/// (a row larger than this goes alone).
inline constexpr std::size_t kBatchBytes = std::size_t{2} << 20;

/// What a held row counts for beside its address, data and document: its own record and the
/// allocations behind it, and its element headers in a batch's arrays.
inline constexpr std::size_t kRowOverheadBytes = 160;

/// The copies of a row that its write holds at once: one statement per row holds the row and
/// libpq's copy of its parameters; a batch holds the rows, the arrays built from them and libpq's
/// copy of the arrays.
inline constexpr std::size_t kRowWriteCopies = 2;
inline constexpr std::size_t kBatchWriteCopies = 3;

/// Bytes shared by the writers of one run. A writer takes a row's bytes before it holds the row,
/// and the Lease it gets gives them back when it goes (the row's write has ended, or it was
/// dropped). Only the run's own thread uses it.
class WriteBudget {
 public:
  /// Bytes given back when it goes; an empty lease holds none.
  class Lease {
   public:
    Lease() noexcept = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }
    /// Gives the bytes back now.
    void release() noexcept;

   private:
    friend class WriteBudget;
    Lease(WriteBudget& budget, std::size_t bytes) noexcept : budget_(&budget), bytes_(bytes) {}

    WriteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  WriteBudget(boost::asio::any_io_executor executor, std::size_t limit);
  WriteBudget(const WriteBudget&) = delete;
  WriteBudget& operator=(const WriteBudget&) = delete;

  /// Takes `bytes` if they fit beside what is held. A take larger than the whole limit fits once
  /// nothing else is held, so that a row of any size can be written, alone.
  [[nodiscard]] bool try_take(std::size_t bytes, Lease& lease);
  /// Waits until `bytes` fit, then takes them. An empty lease when the wait ended without (the
  /// event loop is stopping).
  [[nodiscard]] boost::asio::awaitable<Lease> take(std::size_t bytes);
  /// Waits until some bytes are given back; false when the wait ended without.
  [[nodiscard]] boost::asio::awaitable<bool> given_back() { return given_back_.wait(given_back_.generation()); }

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t held() const noexcept { return held_; }
  /// The most bytes held at once so far.
  [[nodiscard]] std::size_t peak() const noexcept { return peak_; }

 private:
  [[nodiscard]] bool fits(std::size_t bytes) const noexcept { return held_ == 0 || held_ + bytes <= limit_; }
  void give_back(std::size_t bytes) noexcept;

  std::size_t limit_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::mutex unused_mutex_;  // the run is one thread; Broadcast wants a lock all the same
  Broadcast given_back_;
};

}  // namespace ds::backfill::pipeline
