#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ds::token {

/// True when `bytes` are well-formed UTF-8: shortest-form sequences only, no surrogate code points
/// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence at the end.
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

/// The length (1 to 4) of the well-formed UTF-8 sequence that `bytes` start with, as is_valid_utf8
/// judges it; 0 when they start with none (or are empty).
[[nodiscard]] constexpr std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return 0;
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return 1;
  // The second byte's range depends on the lead: that is what excludes overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4); later bytes are plain continuations.
  std::size_t length = 0;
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
    return 0;  // a stray continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (bytes.size() < length || bytes[1] < second_min || bytes[1] > second_max) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace ds::token
