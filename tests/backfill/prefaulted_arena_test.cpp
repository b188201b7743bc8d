#include "backfill/prefaulted_arena.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory_resource>
#include <vector>

#include <gtest/gtest.h>

namespace ds::backfill {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Allocation {
  std::byte* at;
  std::size_t size;
  std::uint8_t fill;
};

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Many allocations across several blocks: each is aligned as asked, writable, and keeps its bytes
// while the others are written (no two overlap).
TEST(PrefaultedArena, AllocationsAreAlignedAndDisjointAcrossBlocks) {
  PrefaultedArena arena(2 * kMiB);
  const std::size_t sizes[] = {1, 7, 64, 600, 4096, 100'000, 300'000};
  const std::size_t alignments[] = {1, 8, 64, 4096};
  std::vector<Allocation> allocations;
  for (std::size_t i = 0; i < 400; ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    const std::size_t alignment = alignments[i % std::size(alignments)];
    auto* at = static_cast<std::byte*>(arena.allocate(size, alignment));
    ASSERT_EQ(address_of(at) % alignment, 0U) << "allocation " << i;
    const auto fill = static_cast<std::uint8_t>(i);
    std::memset(at, fill, size);
    allocations.push_back({at, size, fill});
  }
  EXPECT_GT(arena.mapped_bytes(), 20 * kMiB);  // the allocations span many 2 MiB blocks
  for (const auto& a : allocations) {
    for (std::size_t k = 0; k < a.size; ++k) {
      ASSERT_EQ(std::to_integer<std::uint8_t>(a.at[k]), a.fill) << "an allocation was overwritten";
    }
  }
}

// An allocation over a quarter block gets a mapping of its own; the block in use keeps serving
// small allocations right after the previous one.
TEST(PrefaultedArena, LargeAllocationLeavesTheCurrentBlockInUse) {
  PrefaultedArena arena(2 * kMiB);
  auto* small = static_cast<std::byte*>(arena.allocate(100, 1));
  auto* large = static_cast<std::byte*>(arena.allocate(5 * kMiB, 1));
  std::memset(large, 0xAB, 5 * kMiB);
  auto* next = static_cast<std::byte*>(arena.allocate(100, 1));
  EXPECT_EQ(next, small + 100);
  EXPECT_TRUE(address_of(large) + 5 * kMiB <= address_of(small) || address_of(small) + 200 <= address_of(large));
}

// Stopping returns the block held ready; allocating afterwards maps blocks on the spot.
TEST(PrefaultedArena, StopReturnsTheReadyBlockAndAllocationGoesOn) {
  PrefaultedArena arena(2 * kMiB);
  (void)arena.allocate(10, 1);  // takes the first block; the helper prepares another
  arena.stop_prefaulting();
  EXPECT_EQ(arena.mapped_bytes(), 2 * kMiB);
  for (int i = 0; i < 6; ++i) std::memset(arena.allocate(500 * 1024, 1), 1, 500 * 1024);
  EXPECT_EQ(arena.mapped_bytes(), 2 * 2 * kMiB);  // four fill the first block, two a new one
  arena.stop_prefaulting();                       // stopping twice is harmless
}

// The shape the run uses: a deque of records whose byte vectors share the arena with it.
TEST(PrefaultedArena, HoldsAListAndItsBytes) {
  PrefaultedArena arena(2 * kMiB);
  struct Entry {
    std::uint32_t index;
    std::pmr::vector<std::uint8_t> bytes;
  };
  std::pmr::deque<Entry> list(&arena);
  for (std::uint32_t i = 0; i < 20'000; ++i) {
    list.push_back({i, std::pmr::vector<std::uint8_t>(i % 700, static_cast<std::uint8_t>(i), &arena)});
  }
  arena.stop_prefaulting();
  ASSERT_EQ(list.size(), 20'000U);
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list[i].index, i);
    ASSERT_EQ(list[i].bytes.size(), i % 700);
    for (auto b : list[i].bytes) ASSERT_EQ(b, static_cast<std::uint8_t>(i));
  }
}

}  // namespace
}  // namespace ds::backfill
