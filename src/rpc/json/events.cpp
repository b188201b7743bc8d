/*
 * Helpers that JSON readers share: they interpret number events, word refusals and skip unwanted
 * values. The functions that return Status fill the caller's error and answer Fail together, so a
 * reader can refuse a value in one return statement. SkipValue is the one part with state, a
 * nesting depth carried from event to event.
 */
#include "rpc/json/events.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace ds::rpc::json {

std::optional<std::uint64_t> as_u64(const Event& e) noexcept {
  if (e.kind == EventKind::Uint64) return e.u;
  // "-0" arrives with i equal to 0, so only the negative flag tells it from "0" and gets it
  // refused.
  if (e.kind == EventKind::Int64 && !e.negative && e.i >= 0) return static_cast<std::uint64_t>(e.i);
  return std::nullopt;
}

std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::ObjectBegin:
    case EventKind::ObjectEnd: return "map";
    case EventKind::ArrayBegin:
    case EventKind::ArrayEnd: return "sequence";
    case EventKind::Key:
    // For a string that arrives in parts, the message quotes only the piece in this event.
    case EventKind::StringPart:
    case EventKind::String: return fmt::format("string \"{}\"", printable(e.text));
    case EventKind::Int64:
      // The stored integer has lost the sign of "-0", so that text is written out by hand.
      return e.negative && e.i == 0 ? std::string("integer `-0`") : fmt::format("integer `{}`", e.i);
    case EventKind::Uint64: return fmt::format("integer `{}`", e.u);
    case EventKind::Double: return fmt::format("floating point `{}`", e.d);
    case EventKind::Bool: return fmt::format("boolean `{}`", e.b);
    case EventKind::Null: return "null";
  }
  return "value";
}

std::string invalid_type_message(const Event& e, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(e), expected);
}

std::string missing_member_message(std::string_view key) { return fmt::format("missing field `{}`", key); }

Status invalid_type(const Event& e, std::string_view expected, std::string& error) {
  error = invalid_type_message(e, expected);
  return Status::Fail;
}

std::string string_too_long_message(std::size_t limit) {
  return fmt::format("a string or key longer than {} bytes", limit);
}

Status fail_with(std::string_view message, std::string& error) {
  error.assign(message);
  return Status::Fail;
}

// For [1,{"a":2}] the depth goes 1, 2, 1, 0, and the last bracket answers Done. The depth is then
// 0 again, ready for another value. The first event must begin a value: a closing bracket at depth
// 0 would wrap the unsigned counter.
Status SkipValue::on_event(const Event& e, std::string& /*error*/) {
  switch (e.kind) {
    case EventKind::ObjectBegin:
    case EventKind::ArrayBegin: ++depth_; return Status::More;
    case EventKind::ObjectEnd:
    case EventKind::ArrayEnd: return --depth_ == 0 ? Status::Done : Status::More;
    case EventKind::Key:
    // Not an end even at depth 0, since a final String event still follows the parts.
    case EventKind::StringPart: return Status::More;
    case EventKind::String:
    case EventKind::Int64:
    case EventKind::Uint64:
    case EventKind::Double:
    case EventKind::Bool:
    case EventKind::Null: return depth_ == 0 ? Status::Done : Status::More;
  }
  return Status::More;
}

}  // namespace ds::rpc::json
