#pragma once

#include <cstddef>
#include <memory_resource>

namespace ds::backfill {

/// Memory straight from the kernel, in blocks marked for transparent huge pages. Under a
/// monotonic buffer it holds the data of a large fetched list with a few hundred page faults
/// instead of one per 4 KiB page; the blocks return to the kernel when the resource goes.
class HugePageResource final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace ds::backfill
