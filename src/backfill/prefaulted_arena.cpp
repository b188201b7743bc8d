#include "backfill/prefaulted_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace ds::backfill {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Maps `size` bytes (a multiple of 2 MiB) on a 2 MiB boundary: the kernel backs only aligned 2 MiB
// ranges with huge pages, so an unaligned block would waste its first and last.
std::byte* map_aligned(std::size_t size) {
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::byte*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t head = round_up(address, kHugePage) - address;
  if (head > 0) ::munmap(start, head);
  ::munmap(start + head + size, kHugePage - head);
  ::madvise(start + head, size, MADV_HUGEPAGE);  // a hint: without huge pages it has no effect
  return start + head;
}

// Faults the block in, one huge page per call where the kernel can, otherwise page by page.
// A populate call holds the address-space lock for as long as it runs (milliseconds for cold
// memory here), and every mmap of the other threads (a new thread's stack, a large malloc) waits
// for it: short calls let them in between.
void fault_in(std::byte* base, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  bool populated = true;
  for (std::size_t offset = 0; offset < size && populated; offset += kHugePage) {
    populated = ::madvise(base + offset, std::min(kHugePage, size - offset), MADV_POPULATE_WRITE) == 0;
  }
  if (populated) return;
#endif
  for (std::size_t offset = 0; offset < size; offset += kPage) {
    *static_cast<volatile std::byte*>(base + offset) = std::byte{0};
  }
}

}  // namespace

PrefaultedArena::PrefaultedArena(std::size_t block_size)
    : block_size_(round_up(block_size == 0 ? kHugePage : block_size, kHugePage)),
      helper_([this](const std::stop_token& stop) { prefault_loop(stop); }) {}

PrefaultedArena::~PrefaultedArena() {
  stop_prefaulting();
  for (const Block& block : mapped_) ::munmap(block.base, block.size);
}

void PrefaultedArena::stop_prefaulting() {
  if (helper_.joinable()) {
    helper_.request_stop();
    helper_.join();
  }
  std::unique_lock guard(lock_);
  if (ready_) {
    ::munmap(ready_->base, ready_->size);
    ready_.reset();
  }
}

std::size_t PrefaultedArena::mapped_bytes() const {
  std::unique_lock guard(lock_);
  std::size_t total = ready_ ? ready_->size : 0;
  for (const Block& block : mapped_) total += block.size;
  return total;
}

void PrefaultedArena::prefault_loop(const std::stop_token& stop) {
  std::unique_lock guard(lock_);
  while (true) {
    changed_.wait(guard, stop, [this] { return !ready_; });
    if (stop.stop_requested()) return;
    helper_busy_ = true;
    guard.unlock();
    Block block{map_aligned(block_size_), block_size_};
    if (block.base != nullptr) fault_in(block.base, block.size);
    guard.lock();
    helper_busy_ = false;
    if (block.base == nullptr) {
      changed_.notify_all();
      return;  // out of address space: the allocating thread maps (and fails) on its own
    }
    ready_ = block;
    changed_.notify_all();
  }
}

PrefaultedArena::Block PrefaultedArena::next_block() {
  std::unique_lock guard(lock_);
  // Waiting for a block the helper is faulting in costs no more than faulting it in here. Not so
  // for the first block: the first allocations (the list's bookkeeping, made before the reply is
  // even asked for) touch a few pages of it, and waiting for the helper's whole block would hold
  // up the request by the time it takes to fault in (up to 15 ms on cold memory here).
  if (!mapped_.empty()) changed_.wait(guard, [this] { return ready_.has_value() || !helper_busy_; });
  Block block;
  if (ready_) {
    block = *ready_;
    ready_.reset();
    changed_.notify_all();
  } else {
    block = Block{map_aligned(block_size_), block_size_};
    if (block.base == nullptr) throw std::bad_alloc();
  }
  mapped_.push_back(block);
  return block;
}

void* PrefaultedArena::do_allocate(std::size_t bytes, std::size_t alignment) {
  const auto fits = [&]() -> std::byte* {
    if (cursor_ == nullptr) return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(cursor_);
    std::byte* start = cursor_ + (round_up(address, alignment) - address);
    return start <= end_ && static_cast<std::size_t>(end_ - start) >= bytes ? start : nullptr;
  };
  if (std::byte* start = fits()) {
    cursor_ = start + bytes;
    return start;
  }
  // Anything over a quarter block gets a mapping of its own, so the current block keeps serving
  // small allocations instead of being abandoned half full.
  if (bytes > block_size_ / 4) {
    const std::size_t size = round_up(bytes, kHugePage);
    std::byte* base = map_aligned(size);
    if (base == nullptr) throw std::bad_alloc();
    std::unique_lock guard(lock_);
    mapped_.push_back(Block{base, size});
    return base;
  }
  const Block block = next_block();
  cursor_ = block.base;
  end_ = block.base + block.size;
  std::byte* start = fits();
  cursor_ = start + bytes;
  return start;
}

}  // namespace ds::backfill
