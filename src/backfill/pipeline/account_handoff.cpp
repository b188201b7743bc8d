/*
 * Moves accounts between two threads in blocks that circulate: the reader packs one without the
 * lock, queues it as full, and the taking side unpacks it outside the lock and returns it to the
 * free list. The mutex guards the two lists and the flags, and one condition variable serves both
 * sides, so each wait checks its own predicate. The reader must end with finish(), or take_all()
 * keeps waiting.
 */
#include "backfill/pipeline/account_handoff.hpp"

#include <algorithm>

namespace ds::backfill::pipeline {
namespace {

constexpr std::size_t kHeadBytes = chain::Pubkey::kBytes + 4;

void append_account(std::vector<std::uint8_t>& block, const chain::Pubkey& address,
                    std::span<const std::uint8_t> data) {
  const auto& key = address.bytes();
  block.insert(block.end(), key.begin(), key.end());
  const auto length = static_cast<std::uint32_t>(data.size());
  // Lowest byte first, whatever the machine's byte order: a length of 300 is stored as 44, 1, 0,
  // 0, and take_all() puts it together the same way.
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  block.insert(block.end(), data.begin(), data.end());
}

}  // namespace

AccountHandoff::AccountHandoff() {
  // One fewer than kBlocks, since the block being filled is the remaining one.
  free_.resize(kBlocks - 1);
  for (auto& block : free_) block.reserve(kBlockBytes);
  filling_.reserve(kBlockBytes);
}

bool AccountHandoff::hand_over_locked(std::unique_lock<std::mutex>& lock) {
  full_.push_back(std::move(filling_));
  changed_.notify_all();
  // The wait releases the mutex, so the taking side can return a block or report its stop
  // meanwhile.
  changed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
  if (stopped_) return false;
  filling_ = std::move(free_.back());
  free_.pop_back();
  filling_.clear();
  return true;
}

bool AccountHandoff::push(const chain::Pubkey& address, std::span<const std::uint8_t> data) {
  // Data longer than 4 GiB cannot come: the reader refuses accounts above 10 MiB.
  if (!filling_.empty() && filling_.size() + kHeadBytes + data.size() > kBlockBytes) {
    std::unique_lock lock(mutex_);
    if (!hand_over_locked(lock)) return false;
  } else if (filling_.empty()) {
    // A stop is looked for when a block is begun or handed over; accounts in between are packed
    // without the lock.
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
  }
  append_account(filling_, address, data);
  return true;
}

void AccountHandoff::finish() {
  std::lock_guard lock(mutex_);
  if (!filling_.empty()) full_.push_back(std::move(filling_));
  filling_ = Block();
  finished_ = true;
  changed_.notify_all();
}

bool AccountHandoff::drain() {
  std::unique_lock lock(mutex_);
  if (!filling_.empty()) {
    full_.push_back(std::move(filling_));
    filling_ = Block();
    changed_.notify_all();
  }
  // An empty queue is not enough: the last block has left it while its accounts are still being
  // handed to `take`.
  changed_.wait(lock, [this] { return stopped_ || (full_.empty() && !taking_); });
  if (stopped_) return false;
  // The block just queued has come back to the free list, so the reader picks one up here without
  // waiting.
  if (filling_.capacity() == 0 && !free_.empty()) {
    filling_ = std::move(free_.back());
    free_.pop_back();
    filling_.clear();
  }
  return true;
}

void AccountHandoff::take_all(const Taker& take) {
  for (;;) {
    Block block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !full_.empty() || finished_; });
      if (full_.empty()) return;  // finished, and every account taken
      block = std::move(full_.front());
      full_.pop_front();
      taking_ = true;
    }
    bool going_on = true;
    for (std::size_t at = 0; at < block.size() && going_on;) {
      chain::Pubkey::Bytes key{};
      std::copy_n(block.data() + at, key.size(), key.begin());
      std::uint32_t length = 0;
      for (std::size_t i = 0; i < 4; ++i) length |= std::uint32_t{block[at + key.size() + i]} << (8 * i);
      going_on = take(chain::Pubkey(key), std::span<const std::uint8_t>(block.data() + at + kHeadBytes, length));
      at += kHeadBytes + length;
    }
    std::lock_guard lock(mutex_);
    // Cleared under the same lock that returns the block or sets the stop, so drain() never sees
    // an idle taker without one of the two.
    taking_ = false;
    if (!going_on) {
      stopped_ = true;
      changed_.notify_all();
      return;
    }
    // An oversized block (one large account) is not kept: the pool stays at its size.
    if (block.capacity() > kBlockBytes) {
      block = Block();
      block.reserve(kBlockBytes);
    }
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
}

}  // namespace ds::backfill::pipeline
