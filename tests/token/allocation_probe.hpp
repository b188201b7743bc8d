#pragma once

#include <cstddef>

// A replacement of the global allocator (linked only into the binary that needs it) that records
// the largest single request, and how many there were, while tracking is on.
namespace ds::token::testing {

void start_allocation_tracking() noexcept;
void stop_allocation_tracking() noexcept;
/// The largest size passed to operator new since tracking started.
std::size_t largest_allocation() noexcept;
/// How many times operator new was called since tracking started.
std::size_t allocation_count() noexcept;

}  // namespace ds::token::testing
