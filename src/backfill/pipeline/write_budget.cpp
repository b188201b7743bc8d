/*
 * Keeps count of bytes lent against a limit and allocates nothing itself. A lease adds its bytes
 * to held_ when taken and subtracts them once when released, which notifies the waiting takers.
 */
#include "backfill/pipeline/write_budget.hpp"

#include <algorithm>
#include <utility>

namespace ds::backfill::pipeline {

WriteBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

WriteBudget::Lease& WriteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void WriteBudget::Lease::release() noexcept {
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

WriteBudget::WriteBudget(boost::asio::any_io_executor executor, std::size_t limit)
    : limit_(limit), given_back_(std::move(executor), unused_mutex_) {}

bool WriteBudget::try_take(std::size_t bytes, Lease& lease) {
  if (!fits(bytes)) return false;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  // Bytes `lease` already held go back only here, after the new ones were counted, so peak_
  // includes both.
  lease = Lease(*this, bytes);
  return true;
}

boost::asio::awaitable<WriteBudget::Lease> WriteBudget::take(std::size_t bytes) {
  Lease lease;
  // A wake-up says only that some bytes came back; another writer may have taken them first, so
  // the fit is tried again.
  while (!try_take(bytes, lease)) {
    const bool woken = co_await given_back();
    if (!woken) break;
  }
  co_return lease;
}

void WriteBudget::give_back(std::size_t bytes) noexcept {
  held_ -= bytes;
  given_back_.notify();
}

}  // namespace ds::backfill::pipeline
