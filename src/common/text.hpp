#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ds {

/// `s` without the characters of `blanks` at either end.
[[nodiscard]] std::string_view trim(std::string_view s, std::string_view blanks = " \t\r\n") noexcept;

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

/// An unsigned 64-bit decimal: at most one leading "+", then digits only (no sign, space or
/// fraction); nothing when the text is anything else or the value does not fit.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

/// A byte count as messages give it: "10 MiB" or "16 KiB" when it is a whole number of those,
/// else "1000 bytes".
[[nodiscard]] std::string size_text(std::size_t bytes);

/// A pause or a short span as the log gives it, in seconds to a tenth: "0.5 s", "30.0 s".
[[nodiscard]] std::string seconds_text(std::chrono::milliseconds span);

/// `text` with each occurrence of `from` (not empty) replaced by `to`, left to right.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// `text` with each %XX escape decoded; a malformed escape is kept as written (for callers that look
/// for what a text may mean, not for a strict parse).
[[nodiscard]] std::string percent_decode(std::string_view text);

/// Whether the `count` characters of `text` at `at` stand on their own: neither is the character
/// before them nor the one after an ASCII letter or digit.
[[nodiscard]] bool stands_alone(std::string_view text, std::size_t at, std::size_t count) noexcept;

/// `time` in RFC 3339 form in UTC, to the microsecond: "2027-01-03T17:06:40.123456Z". Cut, not
/// rounded, so it never reads as later than it was.
[[nodiscard]] std::string utc_time_text(std::chrono::system_clock::time_point time);

/// How long printable() lets a text grow before it cuts it.
inline constexpr std::size_t kPrintableLimit = 1024;
/// A limit for printable() that never cuts.
inline constexpr std::size_t kNoPrintableLimit = SIZE_MAX;

/// Text from outside (a node's error message, a reply's header) made safe to print on a terminal:
/// line feed, carriage return and tab become \n \r \t; other C0 and C1 controls, DEL and the
/// characters that reorder or break lines (bidirectional controls, U+2028, U+2029) become
/// \u{hex}; bytes that are not UTF-8 become \x{hex}. When the result would pass `limit` bytes it
/// ends, at a whole character or escape, with "...".
[[nodiscard]] std::string printable(std::string_view text, std::size_t limit = kPrintableLimit);

}  // namespace ds
