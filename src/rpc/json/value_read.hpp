#pragma once

// Small strict readers of already parsed JSON values, for the records that reach the client as a
// boost::json::value (the node's error object and what it carries). Messages follow the same
// wording as the event readers of json/events.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace ds::rpc::json {

/// How `value` is named in messages: `string "abc"`, `integer `5``, `map`, ...
[[nodiscard]] std::string describe_value(const boost::json::value& value);

/// "invalid type: {describe_value(value)}, expected {expected}" as a failed result.
[[nodiscard]] tl::unexpected<Error> invalid_type_of(const boost::json::value& value, std::string_view expected);

/// An unsigned integer no larger than `max`: no negatives, fractions, exponents or overflow.
[[nodiscard]] Result<std::uint64_t> read_unsigned(const boost::json::value& value, std::uint64_t max,
                                                  std::string_view expected);
[[nodiscard]] Result<std::uint64_t> read_u64(const boost::json::value& value);
[[nodiscard]] Result<std::uint8_t> read_u8(const boost::json::value& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const boost::json::value& value);
/// A signed 64-bit integer (no fraction or exponent).
[[nodiscard]] Result<std::int64_t> read_i64(const boost::json::value& value);
[[nodiscard]] Result<std::string> read_string(const boost::json::value& value);

}  // namespace ds::rpc::json
