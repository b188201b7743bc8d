#include "common/base64.hpp"

#include <array>

namespace ds::common {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One table per position in a 4-character group: each holds the character's 6 bits already
// shifted into place in a 24-bit word, or kBad (a bit above the 24 data bits) for a character
// outside the alphabet. OR-ing the four lookups gives the group's bytes and its validity at once.
constexpr std::uint32_t kBad = 0x01000000;

constexpr std::array<std::uint32_t, 256> make_table(unsigned shift) {
  std::array<std::uint32_t, 256> table{};
  table.fill(kBad);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return table;
}
constexpr auto kD0 = make_table(18);
constexpr auto kD1 = make_table(12);
constexpr auto kD2 = make_table(6);
constexpr auto kD3 = make_table(0);

inline std::uint32_t group(const unsigned char* p) noexcept {
  return kD0[p[0]] | kD1[p[1]] | kD2[p[2]] | kD3[p[3]];
}

}  // namespace

std::optional<std::size_t> base64_decoded_size(std::string_view text) noexcept {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t size = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') {
    --size;
    if (text[text.size() - 2] == '=') --size;
  }
  return size;
}

bool base64_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  const auto expected = base64_decoded_size(text);
  if (!expected || *expected != out.size()) return false;
  if (text.empty()) return true;

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* dst = out.data();
  // Every group but the last carries three full bytes and no padding.
  const std::size_t full_groups = text.size() / 4 - 1;
  std::uint32_t bad = 0;

  // Two groups per round and one validity check at the end: the loop carries no branch on content.
  std::size_t g = 0;
  for (; g + 2 <= full_groups; g += 2) {
    const std::uint32_t a = group(in + g * 4);
    const std::uint32_t b = group(in + g * 4 + 4);
    bad |= a | b;
    dst[0] = static_cast<std::uint8_t>(a >> 16);
    dst[1] = static_cast<std::uint8_t>(a >> 8);
    dst[2] = static_cast<std::uint8_t>(a);
    dst[3] = static_cast<std::uint8_t>(b >> 16);
    dst[4] = static_cast<std::uint8_t>(b >> 8);
    dst[5] = static_cast<std::uint8_t>(b);
    dst += 6;
  }
  for (; g < full_groups; ++g) {
    const std::uint32_t a = group(in + g * 4);
    bad |= a;
    dst[0] = static_cast<std::uint8_t>(a >> 16);
    dst[1] = static_cast<std::uint8_t>(a >> 8);
    dst[2] = static_cast<std::uint8_t>(a);
    dst += 3;
  }
  if (bad & kBad) return false;

  const unsigned char* last = in + full_groups * 4;
  if (last[3] != '=') {
    const std::uint32_t a = group(last);
    if (a & kBad) return false;
    dst[0] = static_cast<std::uint8_t>(a >> 16);
    dst[1] = static_cast<std::uint8_t>(a >> 8);
    dst[2] = static_cast<std::uint8_t>(a);
    return true;
  }
  if (last[2] != '=') {
    // "xxx=": two bytes; the last character's low 2 bits are unused and must be zero.
    const std::uint32_t a = kD0[last[0]] | kD1[last[1]] | kD2[last[2]];
    if ((a & kBad) || (a & 0xff) != 0) return false;
    dst[0] = static_cast<std::uint8_t>(a >> 16);
    dst[1] = static_cast<std::uint8_t>(a >> 8);
    return true;
  }
  // "xx==": one byte; the second character's low 4 bits are unused and must be zero.
  const std::uint32_t a = kD0[last[0]] | kD1[last[1]];
  if ((a & kBad) || (a & 0xffff) != 0) return false;
  dst[0] = static_cast<std::uint8_t>(a >> 16);
  return true;
}

bool base64_decode_append(std::string_view text, std::vector<std::uint8_t>& out) {
  const auto size = base64_decoded_size(text);
  if (!size) return false;
  const std::size_t old_size = out.size();
  out.resize(old_size + *size);
  if (!base64_decode_into(text, std::span<std::uint8_t>(out.data() + old_size, *size))) {
    out.resize(old_size);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!base64_decode_append(text, out)) return std::nullopt;
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
    text.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    text.push_back(kAlphabet[(v >> 6) & 63]);
    text.push_back('=');
  }
  return text;
}

}  // namespace ds::common
