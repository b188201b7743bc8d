#include "token/utf8.hpp"

#include <cstring>

namespace ds::token {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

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
    const auto length = utf8_sequence_length(std::span<const std::uint8_t>(p, static_cast<std::size_t>(end - p)));
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace ds::token
