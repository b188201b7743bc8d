#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "chain/pubkey.hpp"

namespace ds::backfill::pipeline {

/// Carries accounts from the thread that reads the reply to the thread that decides them, packed
/// into a few reusable blocks, so that reading and deciding run side by side on two cores. At most
/// kBlocks blocks exist: the reader waits while every one is full, so memory stays bounded whatever
/// the reply's size.
class AccountHandoff {
 public:
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  using Taker = std::function<bool(const chain::Pubkey& address, std::span<const std::uint8_t> data)>;

  AccountHandoff();

  /// Reader side: adds one account. False once the taking side has stopped: the reader should stop.
  bool push(const chain::Pubkey& address, std::span<const std::uint8_t> data);
  /// Reader side: no more accounts come (also after a failed read).
  void finish();
  /// Reader side: waits until every account pushed so far has been taken (and `take` has returned
  /// for it), so that the taking side is idle until the next push; the reader may be another
  /// thread from then on. False once the taking side has stopped.
  bool drain();

  /// Taking side, on its own thread: hands every account to `take` in push order until finish()
  /// and the last account, or until `take` returns false, after which push() returns false.
  void take_all(const Taker& take);

 private:
  using Block = std::vector<std::uint8_t>;
  bool hand_over_locked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> free_;
  std::deque<Block> full_;
  Block filling_;
  bool finished_ = false;
  bool stopped_ = false;
  bool taking_ = false;  // a block is being handed to `take`
};

}  // namespace ds::backfill::pipeline
