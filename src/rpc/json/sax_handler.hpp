#pragma once

// Drives the event readers of json/events.hpp from Boost.JSON.
//
// Streaming use (a reply arriving chunk by chunk):
//
//   MyReader reader;                                       // any type with on_event(Event, string&)
//   boost::json::basic_parser<ds::rpc::json::SaxHandler<MyReader>> parser({}, reader);
//   for each chunk:   parser.write_some(true,  chunk.data(), chunk.size(), ec);
//   at the end:       parser.write_some(false, nullptr, 0, ec);
//   on ec: parser.handler().failure(ec) says why: the reader's message when the reader refused
//          the value, else the parser's when the text itself is not JSON. Without ec the
//          handler's error text means nothing.
//   parser.handler().done() is true once the reader answered Done for the top-level value.
//
// The handler joins keys split across chunks, passes string pieces on as StringPart events and
// keeps the sign of numbers split across chunks, so readers never see chunk boundaries except as
// string pieces. No text is held beyond the current chunk, but for a key split across chunks.
// A string or key longer than MaxString stops the parse as it arrives.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "rpc/json/events.hpp"
#include "rpc/json/record_reader.hpp"
#include "rpc/json/value_read.hpp"

namespace ds::rpc::json {

/// The longest string or key of a reply, in bytes after unescaping: just above the base64 text of
/// the largest account (10 MiB of data are 13,981,016 characters; see accounts/account_limits.hpp).
inline constexpr std::size_t kMaxStringBytes = std::size_t{27} << 19;  // 13.5 MiB

/// The boost::json::basic_parser handler that forwards every event to one reader of the top-level
/// value. The reader is referenced, not owned: it must outlive the parser. Strings and keys may
/// hold at most `MaxString` bytes (a fuzzer asks for fewer, to reach the limit).
template <class Reader, std::size_t MaxString = kMaxStringBytes>
class SaxHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  // The parser checks these itself as a string or key grows, at no cost beyond its own.
  static constexpr std::size_t max_key_size = MaxString;
  static constexpr std::size_t max_string_size = MaxString;

  explicit SaxHandler(Reader& reader) noexcept : reader_(&reader) {}

  /// The reader's message after it answered Fail; empty otherwise.
  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  /// Why the parser stopped with `ec`: the reader's message when the reader refused the value,
  /// else the parser's own (the text is not JSON).
  [[nodiscard]] Error failure(const boost::json::error_code& ec) const {
    if (!error_.empty()) return Error(error_);
    if (ec == boost::json::error::string_too_large || ec == boost::json::error::key_too_large) {
      return Error(string_too_long_message(MaxString));
    }
    return Error(ec.message());
  }
  /// True once the reader answered Done.
  [[nodiscard]] bool done() const noexcept { return done_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code& ec) { return step(Event{EventKind::ObjectBegin}, ec); }
  bool on_object_end(std::size_t, boost::json::error_code& ec) { return step(Event{EventKind::ObjectEnd}, ec); }
  bool on_array_begin(boost::json::error_code& ec) { return step(Event{EventKind::ArrayBegin}, ec); }
  bool on_array_end(std::size_t, boost::json::error_code& ec) { return step(Event{EventKind::ArrayEnd}, ec); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    append_piece(key_, std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (!key_.empty()) return on_joined_key(s, ec);
    Event e{EventKind::Key};
    e.text = std::string_view(s.data(), s.size());
    return step(e, ec);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    Event e{EventKind::StringPart};
    e.text = std::string_view(s.data(), s.size());
    return step(e, ec);
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    Event e{EventKind::String};
    e.text = std::string_view(s.data(), s.size());
    return step(e, ec);
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (!in_number_ && !s.empty()) {
      in_number_ = true;
      negative_ = s.front() == '-';
    }
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec) {
    Event e{EventKind::Int64};
    e.i = i;
    e.negative = sign_of(s);
    return step(e, ec);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code& ec) {
    Event e{EventKind::Uint64};
    e.u = u;
    e.negative = sign_of(s);
    return step(e, ec);
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
    Event e{EventKind::Double};
    e.d = d;
    e.negative = sign_of(s);
    return step(e, ec);
  }
  bool on_bool(bool b, boost::json::error_code& ec) {
    Event e{EventKind::Bool};
    e.b = b;
    return step(e, ec);
  }
  bool on_null(boost::json::error_code& ec) { return step(Event{EventKind::Null}, ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  static constexpr std::size_t kKeptKeyCapacity = std::size_t{64} << 10;

  // The last piece of a key that arrived in parts.
  [[gnu::noinline]] bool on_joined_key(boost::json::string_view s, boost::json::error_code& ec) {
    append_piece(key_, std::string_view(s.data(), s.size()));
    Event e{EventKind::Key};
    e.text = key_;
    const bool ok = step(e, ec);
    // A long key's buffer goes with it rather than staying for the rest of the reply.
    if (key_.capacity() > kKeptKeyCapacity) {
      key_ = std::string();
    } else {
      key_.clear();
    }
    return ok;
  }

  bool sign_of(boost::json::string_view last_piece) noexcept {
    const bool negative = in_number_ ? negative_ : (!last_piece.empty() && last_piece.front() == '-');
    in_number_ = false;
    return negative;
  }

  bool step(const Event& e, boost::json::error_code& ec) {
    switch (reader_->on_event(e, error_)) {
      case Status::More: return true;
      case Status::Done: done_ = true; return true;
      case Status::Fail: break;
    }
    ec = boost::json::make_error_code(boost::json::error::exception);
    return false;
  }

  Reader* reader_;
  std::string error_;
  std::string key_;
  bool in_number_ = false;
  bool negative_ = false;
  bool done_ = false;
};

/// Parse options of every reader: standard JSON only, nesting up to 64 levels.
[[nodiscard]] inline boost::json::parse_options reader_parse_options() noexcept {
  boost::json::parse_options options;
  options.max_depth = 64;
  return options;
}

/// Reads one complete JSON text (only whitespace may follow the value) with `reader`.
/// Fails with the reader's message, or with the JSON syntax error's message.
template <std::size_t MaxString = kMaxStringBytes, class Reader>
[[nodiscard]] Result<void> read_text(std::string_view text, Reader& reader) {
  boost::json::basic_parser<SaxHandler<Reader, MaxString>> parser(reader_parse_options(), reader);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return tl::unexpected(parser.handler().failure(ec));
  if (used != text.size() || !parser.handler().done()) return ds::fail("trailing characters");
  return {};
}

/// Sends the events of `value` to `reader`, depth first, stopping at the first Fail. A string or
/// key longer than `max_string` fails as it would in a parse.
template <class Reader>
Status replay_events(const boost::json::value& value, Reader& reader, std::string& error,
                     std::size_t max_string = kMaxStringBytes) {
  const Event first = first_event(value);
  if (value.is_object()) {
    if (const Status s = reader.on_event(first, error); s != Status::More) return s;
    for (const auto& member : value.get_object()) {
      Event key{EventKind::Key};
      key.text = std::string_view(member.key().data(), member.key().size());
      if (key.text.size() > max_string) return fail_with(string_too_long_message(max_string), error);
      if (const Status s = reader.on_event(key, error); s != Status::More) return s;
      if (const Status s = replay_events(member.value(), reader, error, max_string); s != Status::More) return s;
    }
    return reader.on_event(Event{EventKind::ObjectEnd}, error);
  }
  if (value.is_array()) {
    if (const Status s = reader.on_event(first, error); s != Status::More) return s;
    for (const auto& element : value.get_array()) {
      if (const Status s = replay_events(element, reader, error, max_string); s != Status::More) return s;
    }
    return reader.on_event(Event{EventKind::ArrayEnd}, error);
  }
  if (first.text.size() > max_string) return fail_with(string_too_long_message(max_string), error);
  return reader.on_event(first, error);
}

/// Reads an in-memory value with `reader` (a value that an earlier parse already built).
/// The value no longer knows about repeated keys or "-0", so those cannot be refused here.
template <class Reader>
[[nodiscard]] Result<void> read_value(const boost::json::value& value, Reader& reader,
                                      std::size_t max_string = kMaxStringBytes) {
  std::string error;
  switch (replay_events(value, reader, error, max_string)) {
    case Status::Done: return {};
    case Status::Fail: return ds::fail(error);
    case Status::More: break;
  }
  return ds::fail("incomplete value");
}

}  // namespace ds::rpc::json
