#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "rpc/json/events.hpp"

namespace ds::rpc::json {

/// Builds a boost::json::value from the events of one value, for members that hold any JSON.
/// A key given twice keeps its last value, as in boost::json::parse. Reused for the next value
/// once it answered Done (its storage is kept).
class ValueReader {
 public:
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
  boost::json::value result_;
};

}  // namespace ds::rpc::json
