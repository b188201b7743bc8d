#pragma once

#include <cstddef>

// A replacement of the global allocator (linked only into the binary that needs it) that records
// the largest single request while tracking is on.
namespace ds::token::testing {

void start_allocation_tracking() noexcept;
void stop_allocation_tracking() noexcept;
/// The largest size passed to operator new since tracking started.
std::size_t largest_allocation() noexcept;

}  // namespace ds::token::testing
