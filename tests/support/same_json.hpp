#pragma once

#include <cmath>
#include <cstddef>

#include <boost/json/value.hpp>

namespace ds::testing {

/// Whether two JSON values are the same as a reader may give them. The parser converts a number
/// with more digits than a double holds by a quick method that may land a unit in the last place
/// apart when the number arrives in pieces, and reads "0e333" as NaN: doubles count as the same
/// within a relative 1e-12, and NaN as the same as NaN. Everything else must be equal.
inline bool same_json(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& p = a.get_array();
    const auto& q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!same_json(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& p = a.get_object();
    const auto& q = b.get_object();
    if (p.size() != q.size()) return false;
    auto i = p.begin();
    auto j = q.begin();
    for (; i != p.end(); ++i, ++j) {
      if (i->key() != j->key() || !same_json(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace ds::testing
