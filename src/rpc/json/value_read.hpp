#pragma once

// Small strict readers of already parsed JSON values, for the records that reach the client as a
// boost::json::value (the node's error object and what it carries). A value is named in messages
// as its first event is (json/events.hpp), so both kinds of reader word their refusals alike.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "rpc/json/events.hpp"

namespace ds::rpc::json {

/// The event that the events of `value` begin with: the value itself for a scalar (a string's
/// text is `value`'s), ObjectBegin or ArrayBegin for a container.
[[nodiscard]] Event first_event(const boost::json::value& value) noexcept;

/// The invalid-type message of `value` (invalid_type_message) as a failed result.
[[nodiscard]] tl::unexpected<Error> invalid_type_of(const boost::json::value& value, std::string_view expected);

/// The member `key` of `object`; fails with missing_member_message when there is none.
[[nodiscard]] Result<const boost::json::value*> required_member(const boost::json::object& object,
                                                                std::string_view key);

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
