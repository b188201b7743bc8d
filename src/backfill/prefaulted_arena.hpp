#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ds::backfill {

/// Memory for a large list that is built once and dropped whole: a bump allocator over blocks
/// straight from the kernel, marked for transparent huge pages, that frees nothing until the arena
/// goes. A helper thread maps and faults in the next block while the current one fills, so the
/// thread that fills the list (the one reading the node's reply) does not stop at every fresh page;
/// on a virtual machine a first touch can cost more than the bytes it receives.
///
/// Allocation is for one thread at a time. At most one block beyond what was asked for is held
/// ready; `stop_prefaulting` returns it once the list is complete.
class PrefaultedArena final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kDefaultBlockSize = std::size_t{8} << 20;

  /// Starts the helper, which prepares the first block at once. `block_size` is rounded up to whole
  /// huge pages (2 MiB).
  explicit PrefaultedArena(std::size_t block_size = kDefaultBlockSize);
  ~PrefaultedArena() override;
  PrefaultedArena(const PrefaultedArena&) = delete;
  PrefaultedArena& operator=(const PrefaultedArena&) = delete;

  /// Stops the helper and unmaps the block it held ready; later allocations map blocks themselves.
  void stop_prefaulting();

  /// Bytes mapped so far (blocks in use, large allocations and the ready block).
  [[nodiscard]] std::size_t mapped_bytes() const;

 private:
  struct Block {
    std::byte* base = nullptr;
    std::size_t size = 0;
  };

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}  // everything goes with the arena
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  /// A fresh block of the arena's size: the helper's if it has one (waiting for it to finish),
  /// otherwise mapped here.
  Block next_block();
  void prefault_loop(const std::stop_token& stop);

  const std::size_t block_size_;
  std::byte* cursor_ = nullptr;
  std::byte* end_ = nullptr;

  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  std::vector<Block> mapped_;   // every mapping handed out, unmapped by the destructor
  std::optional<Block> ready_;  // the helper's block, faulted in and not yet used
  bool helper_busy_ = false;    // the helper is preparing a block
  std::jthread helper_;         // last: it starts once everything above exists
};

}  // namespace ds::backfill
