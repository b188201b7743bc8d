#pragma once

// The event vocabulary shared by every incremental JSON reader of the RPC client.
//
// A reader consumes the events of exactly ONE JSON value, one `on_event` call per event, and
// answers each with a `Status`:
//   More  the value is not finished yet: send the next event;
//   Done  this event completed the value: the reader's result is ready;
//   Fail  the value is unacceptable; `error` holds the message. Send nothing more.
// A reader is reused for the next value after `reset()`. A parent reader embeds child readers and
// forwards events to the active child until it answers Done, so records nest without buffering.
//
// Events are produced by `SaxHandler` (json/sax_handler.hpp) from boost::json::basic_parser, from a
// complete text or chunk by chunk, or by `replay_events` (same header) from a boost::json::value.
// Their form:
//   - a key always arrives whole (the handler joins split keys);
//   - a string arrives as zero or more StringPart events and one final String event, each
//     carrying its piece of the unescaped text (a string split across input chunks has parts);
//   - a number arrives once, with its value and whether its text began with "-" (so "-0" is told
//     apart from "0"); integers above 2^64-1, fractions and exponents arrive as Double.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ds::rpc::json {

enum class EventKind : std::uint8_t {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Key,
  StringPart,
  String,
  Int64,
  Uint64,
  Double,
  Bool,
  Null,
};

struct Event {
  constexpr explicit Event(EventKind k = EventKind::Null) noexcept : kind(k) {}

  EventKind kind;
  /// Key: the whole key. StringPart / String: this piece of the string. Empty otherwise.
  std::string_view text;
  std::int64_t i = 0;     ///< Int64
  std::uint64_t u = 0;    ///< Uint64
  double d = 0;           ///< Double
  bool b = false;         ///< Bool
  bool negative = false;  ///< a number whose text began with "-"
};

enum class Status : std::uint8_t { More, Done, Fail };

/// The message of a reader that failed because whoever takes what it reads stopped the read: not a
/// fault of the text (see the readers' stopped()).
inline constexpr std::string_view kStoppedByTaker = "the taker of the values stopped the read";

/// A reader that an outer reader can lend out, so that the events of the value it is reading
/// reach it through one call instead of through every level above it (see ResultReader::lane).
class EventReader {
 public:
  virtual Status on_event(const Event& e, std::string& error) = 0;

 protected:
  ~EventReader() = default;
};

/// True for events that begin a string (its first or only piece).
[[nodiscard]] inline bool is_string(const Event& e) noexcept {
  return e.kind == EventKind::StringPart || e.kind == EventKind::String;
}

/// The value of a number event as an unsigned 64-bit integer: nothing for negatives (also "-0"),
/// fractions, exponents, values above 2^64-1 and non-numbers.
[[nodiscard]] std::optional<std::uint64_t> as_u64(const Event& e) noexcept;

/// How a value's first event is named in messages: `string "abc"`, `integer `5``,
/// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
[[nodiscard]] std::string describe(const Event& e);

/// The message refusing a value whose first event is `e` where `expected` was wanted; it names
/// the value as describe() does.
[[nodiscard]] std::string invalid_type_message(const Event& e, std::string_view expected);

/// The message refusing a record without its required member `key`.
[[nodiscard]] std::string missing_member_message(std::string_view key);

/// Sets `error` to invalid_type_message(e, expected) and returns Fail.
Status invalid_type(const Event& e, std::string_view expected, std::string& error);

/// The message refusing a string or key longer than `limit` bytes.
[[nodiscard]] std::string string_too_long_message(std::size_t limit);

/// Sets `error` to `message` and returns Fail.
Status fail_with(std::string_view message, std::string& error);

/// Consumes one JSON value of any shape and keeps nothing (unknown members, ignored elements).
class SkipValue {
 public:
  Status on_event(const Event& e, std::string& error);
  void reset() noexcept { depth_ = 0; }

 private:
  std::size_t depth_ = 0;
};

}  // namespace ds::rpc::json
