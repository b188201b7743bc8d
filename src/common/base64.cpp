#include "common/base64.hpp"

#include <array>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ds::common {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

inline std::uint32_t group(const unsigned char* p) noexcept { return kD0[p[0]] | kD1[p[1]] | kD2[p[2]] | kD3[p[3]]; }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DS_BASE64_AVX2 1

// The 32-characters-at-a-time decoder classifies each character by its two nibbles. A character is
// in the alphabet exactly when kLowClass[low nibble] & kHighClass[high nibble] is zero: each class
// bit stands for a set of high nibbles whose valid low nibbles are the same, and a low nibble
// carries that bit when it is invalid with them. Its value is then the character plus an offset
// picked by the high nibble ('/' shares its high nibble with '+' and is moved to a slot of its own).
constexpr std::array<std::uint8_t, 16> kHighClass = {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10,
                                                     0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};

constexpr bool in_alphabet(unsigned c) {
  for (const char a : kAlphabet) {
    if (static_cast<unsigned char>(a) == c) return true;
  }
  return false;
}

constexpr std::array<std::uint8_t, 16> make_low_class() {
  std::array<std::uint8_t, 16> table{};
  for (unsigned low = 0; low < 16; ++low) {
    for (unsigned high = 0; high < 16; ++high) {
      if (!in_alphabet(high << 4 | low)) table[low] = static_cast<std::uint8_t>(table[low] | kHighClass[high]);
    }
  }
  return table;
}
constexpr auto kLowClass = make_low_class();

// The classes must be exact: every byte is accepted exactly when it is in the alphabet.
constexpr bool classes_are_exact() {
  for (unsigned c = 0; c < 256; ++c) {
    if (((kLowClass[c & 15] & kHighClass[c >> 4]) == 0) != in_alphabet(c)) return false;
  }
  return true;
}
static_assert(classes_are_exact());

// Offsets by high nibble; slot 1 (high nibble 2 minus one) is '/'.
constexpr std::array<std::int8_t, 16> kOffset = {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr bool offsets_are_right() {
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    const auto c = static_cast<unsigned>(static_cast<unsigned char>(kAlphabet[i]));
    const unsigned slot = (c >> 4) - (c == '/' ? 1 : 0);
    if (static_cast<int>(c) + kOffset[slot] != static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(offsets_are_right());

template <std::size_t N>
__attribute__((target("avx2"))) __m256i broadcast_table(const std::array<std::uint8_t, N>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// Decodes `groups` (a multiple of 8) four-character groups without padding. Returns false when a
// character is outside the alphabet.
__attribute__((target("avx2"))) bool decode_groups_avx2(const unsigned char* in, std::size_t groups,
                                                        std::uint8_t* out) noexcept {
  const __m256i low_class = broadcast_table(kLowClass);
  const __m256i high_class = broadcast_table(kHighClass);
  const __m256i offsets = broadcast_table(std::bit_cast<std::array<std::uint8_t, 16>>(kOffset));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  // Bytes a b c d of each group hold 6 bits each: a*64+b and c*64+d, then (a*64+b)*4096+(c*64+d).
  const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
  const __m256i quad_weights = _mm256_set1_epi32(0x00011000);
  // Each 32-bit word now holds its three bytes little-endian: put them in order, 12 per lane...
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // ...and the two lanes' 12 bytes side by side.
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

  for (std::size_t g = 0; g < groups; g += 8, in += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(low_class, low), _mm256_shuffle_epi8(high_class, high));
    if (!_mm256_testz_si256(bad, bad)) return false;
    const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, slash));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, slot));
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pair_weights), quad_weights);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), join);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return true;
}

bool cpu_has_avx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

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

  std::size_t g = 0;
#ifdef DS_BASE64_AVX2
  if (full_groups >= 8 && cpu_has_avx2()) {
    const std::size_t whole_blocks = full_groups / 8 * 8;
    if (!decode_groups_avx2(in, whole_blocks, dst)) return false;
    // The last few full groups: one more block ending at the last of them, overlapping groups
    // already decoded (which it writes again with the same bytes).
    if (whole_blocks < full_groups && !decode_groups_avx2(in + (full_groups - 8) * 4, 8, dst + (full_groups - 8) * 3)) {
      return false;
    }
    g = full_groups;
    dst += g * 3;
  }
#endif
  // Two groups per round and one validity check at the end: the loop carries no branch on content.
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
