/*
 * Small text helpers: trimming, comparing, parsing numbers, formatting times and sizes, replacing,
 * decoding and escaping for a terminal. They share no state, and letters and digits are judged by
 * ASCII ranges, so the locale has no influence. The escaping walks its input one UTF-8 sequence at
 * a time and decides for each whether to copy it, escape it or stop at the limit.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace ds {
namespace {

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alphanumeric(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the UTF-8 sequence at the start of `s` and its code point; 0 when `s` does not
// start with a well-formed sequence (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t utf8_sequence(std::string_view s, char32_t& code_point) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; printable() calls this only while
  // text remains.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // These bounds apply to the second byte alone, where the lead byte may narrow them; later bytes
  // may be anything from 80 to bf.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0fu;
    // After e0 a second byte below a0 would be an overlong form, and after ed one above 9f would
    // be a surrogate.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07u;
    // After f0 a second byte below 90 would be overlong, and after f4 one above 8f would pass
    // U+10FFFF.
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // Bytes 80 to bf only continue a sequence, c0 and c1 could only start overlong ASCII, and f5
    // to ff lie beyond Unicode.
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(i);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return 0;
    // Each further byte adds six bits: c3 a9 starts with 3, and 3 * 64 + 0x29 is 233, U+00E9.
    code_point = (code_point << 6) | (c & 0x3fu);
  }
  return length;
}

// Code points a terminal acts on, or that change how the text around them is laid out.
bool needs_escape(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string_view trim(std::string_view s, std::string_view blanks) noexcept {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Some character is not blank here, so the search from the end finds one at or after `first`.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  // std::from_chars takes no "+", so it is dropped first. A second "+" then fails the digit check,
  // and a lone one leaves an empty text.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left, so this catches values that do not fit, from 18446744073709551616
  // upwards.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor goes to the earlier value even before 1970, where a plain cast would cut towards zero.
  // The time of day is therefore never negative: one microsecond before the epoch reads
  // 1969-12-31T23:59:59.999999Z.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(span).count());
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  // Zero divides evenly by everything, so it is kept out and reads "0 bytes". 1572864 is no whole
  // number of MiB and reads "1536 KiB".
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  // The smaller of the two sizes keeps an unlimited `limit` from reserving everything; the 3 is
  // for the dots.
  out.reserve(std::min(text.size(), limit) + 3);
  std::string escape;
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = utf8_sequence(text, c);
    std::string_view piece;
    if (length == 0) {
      // Only the one bad byte is consumed, so decoding picks up again at the next byte and valid
      // text after it survives.
      length = 1;
      escape = fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[0]));
      piece = escape;
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (needs_escape(c)) {
      escape = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      piece = escape;
    } else {
      piece = text.substr(0, length);
    }
    // The limit counts the escaped output, and the dots come on top of it: "abcdef" with a limit
    // of 4 gives "abcd...".
    if (out.size() + piece.size() > limit) {
      out += "...";
      break;
    }
    out += piece;
    text.remove_prefix(length);
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  for (std::size_t at = 0;;) {
    const auto found = text.find(from, at);
    // Without a further match `found` is npos, and substr cuts the huge count down to the rest of
    // the text.
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out.append(to);
    // Continuing after the match leaves the inserted text unsearched, so replacing "a" by "aa"
    // ends; "aaa" with "aa" replaced by "b" gives "ba".
    at = found + from.size();
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end stays. Decoding is done once:
    // "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool stands_alone(std::string_view text, std::size_t at, std::size_t count) noexcept {
  // Bytes outside ASCII count as boundaries, as does either end of the text.
  const auto after = at + count;
  return (at == 0 || !is_ascii_alphanumeric(text[at - 1])) &&
         (after >= text.size() || !is_ascii_alphanumeric(text[after]));
}

}  // namespace ds
