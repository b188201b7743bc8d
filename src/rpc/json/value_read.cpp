/*
 * Converts values that Boost.JSON has already built into events or checked C++ scalars. The scalar
 * readers go by the kind a number is stored as, so 1.0, held as a double, is refused even where 1
 * would pass. Refusals by kind go through invalid_type_of, which describes the value by its first
 * event; refusals by range are worded where the limit is checked.
 */
#include "rpc/json/value_read.hpp"

#include <limits>

#include <fmt/format.h>

namespace ds::rpc::json {

Event first_event(const boost::json::value& value) noexcept {
  Event e;
  switch (value.kind()) {
    case boost::json::kind::object: e.kind = EventKind::ObjectBegin; break;
    case boost::json::kind::array: e.kind = EventKind::ArrayBegin; break;
    case boost::json::kind::string:
      e.kind = EventKind::String;
      // A view into `value`, not a copy: the event must be used before that string changes or is
      // destroyed.
      e.text = std::string_view(value.get_string().data(), value.get_string().size());
      break;
    case boost::json::kind::int64:
      e.kind = EventKind::Int64;
      e.i = value.get_int64();
      e.negative = e.i < 0;
      break;
    case boost::json::kind::uint64:
      e.kind = EventKind::Uint64;
      e.u = value.get_uint64();
      break;
    case boost::json::kind::double_:
      e.kind = EventKind::Double;
      e.d = value.get_double();
      e.negative = e.d < 0;
      break;
    case boost::json::kind::bool_:
      e.kind = EventKind::Bool;
      e.b = value.get_bool();
      break;
    case boost::json::kind::null: e.kind = EventKind::Null; break;
  }
  return e;
}

tl::unexpected<Error> invalid_type_of(const boost::json::value& value, std::string_view expected) {
  return fail(invalid_type_message(first_event(value), expected));
}

// The pointer refers into `object` and lasts only as long as that member stays in place. A member
// that is present but null counts as found.
Result<const boost::json::value*> required_member(const boost::json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  if (!member) return fail(missing_member_message(key));
  return member;
}

Result<std::uint64_t> read_unsigned(const boost::json::value& value, std::uint64_t max, std::string_view expected) {
  std::uint64_t n = 0;
  if (value.is_uint64()) {
    n = value.get_uint64();
  } else if (value.is_int64() && value.get_int64() >= 0) {
    n = static_cast<std::uint64_t>(value.get_int64());
  } else {
    return invalid_type_of(value, expected);
  }
  if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  return n;
}

Result<std::uint64_t> read_u64(const boost::json::value& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint8_t> read_u8(const boost::json::value& value) {
  // The cast loses nothing, as map runs only on success: 255 passes, 256 has already failed.
  return read_unsigned(value, 0xff, "u8").map([](std::uint64_t n) { return static_cast<std::uint8_t>(n); });
}

Result<std::uint32_t> read_u32(const boost::json::value& value) {
  return read_unsigned(value, 0xffffffffu, "u32").map([](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
}

Result<std::int64_t> read_i64(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    // Compared as unsigned before the cast: 9223372036854775807 passes, 9223372036854775808 is
    // refused instead of turning negative.
    if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", value.get_uint64()));
    }
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return invalid_type_of(value, "i64");
}

Result<std::string> read_string(const boost::json::value& value) {
  if (!value.is_string()) return invalid_type_of(value, "a string");
  // Passing the size keeps any embedded NUL characters.
  return std::string(value.get_string().data(), value.get_string().size());
}

}  // namespace ds::rpc::json
