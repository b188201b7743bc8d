// The hand-off between the thread that reads the reply and the one that decides its accounts.
#include "backfill/pipeline/account_handoff.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ds::backfill::pipeline {
namespace {

chain::Pubkey key_of(std::uint32_t index) {
  chain::Pubkey::Bytes bytes{};
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return chain::Pubkey(bytes);
}

// Lengths on both sides of a block: empty accounts, usual ones, one that fills a block exactly and
// one three blocks long.
std::size_t length_of(std::uint32_t index) {
  if (index == 5000) return AccountHandoff::kBlockBytes - 36;
  if (index == 7000) return 3 * AccountHandoff::kBlockBytes;
  return index % 3 == 0 ? 0 : 165 + index % 700;
}

TEST(AccountHandoff, EveryAccountArrivesWholeAndInOrder) {
  constexpr std::uint32_t kAccounts = 200'000;
  AccountHandoff handoff;
  std::uint32_t next = 0;
  std::size_t wrong = 0;
  std::thread taker([&] {
    handoff.take_all([&](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
      const bool right = address == key_of(next) && data.size() == length_of(next) &&
                         (data.empty() || (data.front() == static_cast<std::uint8_t>(next) &&
                                           data.back() == static_cast<std::uint8_t>(next >> 8)));
      wrong += right ? 0 : 1;
      ++next;
      return true;
    });
  });
  std::vector<std::uint8_t> data;
  for (std::uint32_t i = 0; i < kAccounts; ++i) {
    data.assign(length_of(i), 0);
    if (!data.empty()) {
      data.front() = static_cast<std::uint8_t>(i);
      data.back() = static_cast<std::uint8_t>(i >> 8);
    }
    ASSERT_TRUE(handoff.push(key_of(i), data));
  }
  handoff.finish();
  taker.join();
  EXPECT_EQ(next, kAccounts);
  EXPECT_EQ(wrong, 0u);
}

// After drain() every account pushed so far has been taken, whatever the calls' sizes, and the
// next pushes may come from another thread: one hand-off serves the pages of a paged fetch, each
// pushed by a transfer thread of its own.
TEST(AccountHandoff, DrainWaitsUntilEveryAccountPushedIsTaken) {
  AccountHandoff handoff;
  std::atomic<std::uint32_t> taken{0};
  std::thread taker([&] {
    handoff.take_all([&](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
      EXPECT_EQ(address, key_of(taken.load()));
      EXPECT_EQ(data.size(), length_of(taken.load()));
      if (taken.load() % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      taken.fetch_add(1);
      return true;
    });
  });
  std::uint32_t pushed = 0;
  std::vector<std::uint8_t> data;
  for (const std::uint32_t call : {0u, 1u, 7u, 1000u, 9000u, 1u, 0u, 20'000u}) {
    std::thread reader([&] {
      for (std::uint32_t i = 0; i < call; ++i, ++pushed) {
        data.assign(length_of(pushed), 0);
        ASSERT_TRUE(handoff.push(key_of(pushed), data));
      }
    });
    reader.join();
    ASSERT_TRUE(handoff.drain());
    EXPECT_EQ(taken.load(), pushed) << "after a call of " << call;
  }
  handoff.finish();
  taker.join();
  EXPECT_EQ(taken.load(), pushed);
}

// A taker that stops (its spill file is full) stops the reader too, instead of leaving it waiting
// for a free block.
TEST(AccountHandoff, ATakerThatStopsStopsTheReader) {
  AccountHandoff handoff;
  std::uint32_t taken = 0;
  std::thread taker(
      [&] { handoff.take_all([&](const chain::Pubkey&, std::span<const std::uint8_t>) { return ++taken < 1000; }); });
  const std::vector<std::uint8_t> data(600, 1);
  std::uint32_t pushed = 0;
  while (pushed < 10'000'000 && handoff.push(key_of(pushed), data)) ++pushed;
  handoff.finish();
  taker.join();
  EXPECT_EQ(taken, 1000u);
  // What the reader could push beyond the stop is what fits in the blocks.
  EXPECT_LT(pushed, 1000u + AccountHandoff::kBlocks * AccountHandoff::kBlockBytes / 600);
}

TEST(AccountHandoff, NothingPushedEndsTheTakerAtTheFinish) {
  AccountHandoff handoff;
  std::thread taker([&] {
    handoff.take_all([](const chain::Pubkey&, std::span<const std::uint8_t>) {
      ADD_FAILURE() << "no account was pushed";
      return true;
    });
  });
  handoff.finish();
  taker.join();
}

}  // namespace
}  // namespace ds::backfill::pipeline
