// Compiled once per CASE by check.cmake, with the project's warnings and -Werror. CASE 0 keeps
// every result as the code base does and must build; each other case drops one result in one of
// the ways a caller can, and must not build.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace snippets {

enum class OtherError { Refused };

ds::Result<void> append_row();
ds::Expected<int, OtherError> decode();

struct SpillLike {
  ds::Result<int> rewind();
};
SpillLike spill;

const std::function<ds::Result<void>()> step = [] { return ds::Result<void>{}; };

boost::asio::awaitable<ds::Result<int>> write_row();

boost::asio::awaitable<void> caller() {
#if CASE == 0
  if (!append_row()) co_return;
  (void)decode();  // dropped on purpose, as a reader sees
  const auto rewound = spill.rewind();
  if (!rewound || !step()) co_return;
  const auto written = co_await write_row();
  (void)written;
#elif CASE == 1
  append_row();
#elif CASE == 2
  spill.rewind();
#elif CASE == 3
  step();
#elif CASE == 4
  decode();
#elif CASE == 5
  co_await write_row();
#endif
  co_return;
}

}  // namespace snippets
