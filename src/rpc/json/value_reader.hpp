#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "rpc/json/events.hpp"

namespace ds::rpc::json {

/// How much of a node's reply one value kept whole may hold (an error object, a parsed account's
/// data), as ValueReader counts it: far more than either needs.
inline constexpr std::size_t kMaxKeptValueBytes = std::size_t{256} << 10;

/// Builds a boost::json::value from the events of one value, for members that hold any JSON.
/// A key given twice keeps its last value, as in boost::json::parse. Reused for the next value
/// once it answered Done (its storage is kept).
class ValueReader {
 public:
  /// A reader of values up to `max_bytes`, counted as the text of their strings and keys plus 32
  /// bytes for each value and key (about what the built value takes).
  explicit ValueReader(std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) noexcept
      : max_bytes_(max_bytes) {}

  /// Fails, with a message naming the limit, once the value passes it.
  Status on_event(const Event& e, std::string& error);
  /// Abandons a value read part of the way.
  void reset();
  /// The value read; valid once after Done (null when nothing was read yet).
  [[nodiscard]] boost::json::value take() { return std::move(result_); }

 private:
  Status value_done();

  boost::json::value_stack stack_;
  // Per open array or object, the elements or members it holds so far: value_stack builds a
  // container from that many of the values on top of it.
  std::vector<std::size_t> sizes_;
  bool in_string_ = false;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  boost::json::value result_;
};

}  // namespace ds::rpc::json
