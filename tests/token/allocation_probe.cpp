/*
 * Replaces the global operator new and delete with malloc and free, noting the count and largest
 * size of requests while tracking is on; totals stay readable after tracking stops.
 */
#include "token/allocation_probe.hpp"

#include <cstdlib>
#include <new>

namespace {
bool g_tracking = false;
std::size_t g_largest = 0;
std::size_t g_count = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_tracking) {
    if (size > g_largest) g_largest = size;
    ++g_count;
  }
  // malloc(0) may return null, which would look like exhausted memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ds::token::testing {

void start_allocation_tracking() noexcept {
  g_largest = 0;
  g_count = 0;
  g_tracking = true;
}
void stop_allocation_tracking() noexcept { g_tracking = false; }
std::size_t largest_allocation() noexcept { return g_largest; }
std::size_t allocation_count() noexcept { return g_count; }

}  // namespace ds::token::testing
