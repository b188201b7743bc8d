#include "token/utf8.hpp"

#include <cstring>

namespace ds::token {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

constexpr bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    // Texts in metadata are mostly ASCII: skip it sixteen or eight bytes at a time, and check the
    // last few bytes of a text as the eight that end it (those before them are already checked).
    if (end - p >= 16) {
      std::uint64_t words[2];
      std::memcpy(words, p, sizeof words);
      if (((words[0] | words[1]) & kHighBits) == 0) {
        p += 16;
        continue;
      }
    }
    if (end - p >= 8 || bytes.size() >= 8) {
      const std::uint8_t* const group = end - p >= 8 ? p : end - 8;
      std::uint64_t word;
      std::memcpy(&word, group, sizeof word);
      if ((word & kHighBits) == 0) {
        p = group + 8;
        continue;
      }
    }
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The second byte's range depends on the lead: that is what excludes overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4); later bytes are plain continuations.
    std::ptrdiff_t length;
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;
      if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;
      if (lead == 0xF4) second_max = 0x8F;
    } else {
      return false;  // a stray continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    if (end - p < length) return false;
    if (p[1] < second_min || p[1] > second_max) return false;
    for (std::ptrdiff_t i = 2; i < length; ++i) {
      if (!is_continuation(p[i])) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace ds::token
