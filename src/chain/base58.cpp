#include "chain/base58.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace ds::chain {
namespace {

// Both directions work five base-58 digits at a time: 58^5 < 2^32, so a 32-bit limb times 58^5
// plus a carry, or a remainder below 58^5 shifted up by 32 bits, fits in 64 bits.
constexpr std::uint32_t kDigitsPerLimb = 5;
constexpr std::uint64_t kRadix = 58ULL * 58 * 58 * 58 * 58;  // 656356768
constexpr std::array<std::uint64_t, kDigitsPerLimb + 1> kPowersOf58 = {
    1, 58, 58 * 58, 58 * 58 * 58, 58 * 58 * 58 * 58, kRadix};

// Digit value of each byte, kNotADigit for a byte outside the alphabet.
constexpr std::uint8_t kNotADigit = 0xff;
constexpr std::array<std::uint8_t, 256> make_digit_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotADigit);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kDigitOf = make_digit_table();

// Inputs up to this many bytes are encoded with stack buffers only.
constexpr std::size_t kStackBytes = 64;
constexpr std::size_t kStackLimbs = kStackBytes / 4;
// One division pass per five digits of the longest text.
constexpr std::size_t kStackChars = (base58_max_len(kStackBytes) / kDigitsPerLimb + 1) * kDigitsPerLimb;

// Writes the digits of `bytes` (no leading zero bytes) into the end of `chars`, least significant
// last, and returns where they start. `limbs` is scratch for (size + 3) / 4 words and `chars` has
// room for five characters per division pass.
std::size_t encode_digits(std::span<const std::uint8_t> bytes, std::uint32_t* limbs, std::span<char> chars) noexcept {
  // The number as big-endian 32-bit limbs; the first one takes the odd bytes.
  const std::size_t limb_count = (bytes.size() + 3) / 4;
  std::size_t in = 0;
  for (std::size_t j = 0; j < limb_count; ++j) {
    const std::size_t take = j == 0 ? bytes.size() - (limb_count - 1) * 4 : 4;
    std::uint32_t limb = 0;
    for (std::size_t k = 0; k < take; ++k) limb = (limb << 8) | bytes[in++];
    limbs[j] = limb;
  }

  // Divide by 58^5 until nothing is left; each remainder gives the next five digits. Limbs that
  // have become zero at the top are dropped, so the passes get shorter as the number shrinks.
  std::size_t top = 0;
  std::size_t pos = chars.size();
  while (top < limb_count) {
    std::uint64_t rem = 0;
    for (std::size_t j = top; j < limb_count; ++j) {
      const std::uint64_t cur = (rem << 32) | limbs[j];
      limbs[j] = static_cast<std::uint32_t>(cur / kRadix);
      rem = cur % kRadix;
    }
    while (top < limb_count && limbs[top] == 0) ++top;
    auto r = static_cast<std::uint32_t>(rem);
    for (std::uint32_t k = 0; k < kDigitsPerLimb; ++k) {
      chars[--pos] = kBase58Alphabet[r % 58];
      r /= 58;
    }
  }
  // The last pass pads its five digits with zeros ("1") in front of the leading digit.
  while (pos < chars.size() && chars[pos] == '1') ++pos;
  return pos;
}

std::uint32_t load_limb(const std::uint8_t* at) noexcept {
  std::uint32_t limb = 0;
  std::memcpy(&limb, at, sizeof limb);
  return limb;
}

void store_limb(std::uint8_t* at, std::uint32_t limb) noexcept { std::memcpy(at, &limb, sizeof limb); }

std::uint32_t to_big_endian(std::uint32_t limb) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return ((limb & 0xff) << 24) | ((limb & 0xff00) << 8) | ((limb >> 8) & 0xff00) | (limb >> 24);
  } else {
    return limb;
  }
}

// Keys (32 bytes) skip the serial chain of divisions: the number is cut into eleven 24-bit limbs
// whose weights 2^(24 i) are known in radix 58^5, so each radix-58^5 digit is a sum of independent
// products (each below 2^54, eleven below 2^58), and one carry pass normalises them.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyLimbs = 11;       // 24-bit limbs, 264 bits
constexpr std::size_t kKeyRadixDigits = 9;  // 58^45 > 2^256
constexpr std::size_t kKeyChars = kKeyRadixDigits * kDigitsPerLimb;

using KeyWeights = std::array<std::array<std::uint32_t, kKeyRadixDigits>, kKeyLimbs>;
constexpr KeyWeights make_key_weights() {
  KeyWeights table{};
  std::array<std::uint64_t, kKeyRadixDigits> power{1};  // 2^(24 i), least significant digit first
  for (std::size_t i = 0; i < kKeyLimbs; ++i) {
    for (std::size_t k = 0; k < kKeyRadixDigits; ++k) table[i][k] = static_cast<std::uint32_t>(power[k]);
    std::uint64_t carry = 0;
    for (auto& digit : power) {
      const std::uint64_t t = (digit << 24) + carry;
      digit = t % kRadix;
      carry = t / kRadix;
    }
  }
  return table;
}
constexpr KeyWeights kKeyWeights = make_key_weights();

// Two digits at a time: the characters of each value below 58^2.
constexpr std::uint32_t kDigitPairs = 58 * 58;
constexpr std::array<std::array<char, 2>, kDigitPairs> make_digit_pairs() {
  std::array<std::array<char, 2>, kDigitPairs> table{};
  for (std::uint32_t v = 0; v < kDigitPairs; ++v) table[v] = {kBase58Alphabet[v / 58], kBase58Alphabet[v % 58]};
  return table;
}
constexpr auto kDigitPairChars = make_digit_pairs();

// The five characters of one radix-58^5 digit: one, then two pairs.
void put_five_digits(std::uint32_t digit, char* out) noexcept {
  const std::uint32_t high = digit / kDigitPairs;  // below 58^3
  const std::uint32_t low = digit % kDigitPairs;
  out[0] = kBase58Alphabet[high / kDigitPairs];
  std::memcpy(out + 1, kDigitPairChars[high % kDigitPairs].data(), 2);
  std::memcpy(out + 3, kDigitPairChars[low].data(), 2);
}

std::uint64_t load_big_endian_u64(const std::uint8_t* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

std::size_t encode_key(std::span<const std::uint8_t, kKeyBytes> bytes, std::span<char> out) noexcept {
  // The 24-bit limbs, least significant first, cut from four big-endian words (w[3] the lowest).
  std::array<std::uint64_t, 4> w;
  for (std::size_t i = 0; i < 4; ++i) w[i] = load_big_endian_u64(bytes.data() + 8 * (3 - i));
  constexpr std::uint64_t kMask = 0xffffff;
  const std::array<std::uint64_t, kKeyLimbs> limbs = {
      w[0] & kMask,         (w[0] >> 24) & kMask, (w[0] >> 48) | ((w[1] & 0xff) << 16),
      (w[1] >> 8) & kMask,  (w[1] >> 32) & kMask, (w[1] >> 56) | ((w[2] & 0xffff) << 8),
      (w[2] >> 16) & kMask, w[2] >> 40,           w[3] & kMask,
      (w[3] >> 24) & kMask, w[3] >> 48,
  };
  // Unrolled, the weights become constants and the zero ones (a low limb has no high digits)
  // drop out: about half of the 99 products.
  std::array<std::uint64_t, kKeyRadixDigits> sums{};
#pragma GCC unroll 11
  for (std::size_t i = 0; i < kKeyLimbs; ++i) {
#pragma GCC unroll 9
    for (std::size_t k = 0; k < kKeyRadixDigits; ++k) sums[k] += limbs[i] * kKeyWeights[i][k];
  }

  std::array<char, kKeyChars> chars;
  std::uint64_t carry = 0;
  for (std::size_t k = 0; k < kKeyRadixDigits; ++k) {
    const std::uint64_t t = sums[k] + carry;
    carry = t / kRadix;
    put_five_digits(static_cast<std::uint32_t>(t % kRadix), chars.data() + kKeyChars - (k + 1) * kDigitsPerLimb);
  }

  std::size_t zeros = 0;
  while (zeros < kKeyBytes && bytes[zeros] == 0) ++zeros;
  std::size_t first = 0;
  while (first < kKeyChars && chars[first] == '1') ++first;
  std::memset(out.data(), '1', zeros);
  std::memcpy(out.data() + zeros, chars.data() + first, kKeyChars - first);
  return zeros + kKeyChars - first;
}

// Texts of keys decode the same way round: the digits form nine radix-58^5 limbs whose weights
// 58^(5 k) are known in radix 2^24, each 24-bit limb of the value is a sum of independent products
// (each below 2^54, nine below 2^57), and one carry pass of shifts normalises them.
using KeyDigitWeights = std::array<std::array<std::uint32_t, kKeyLimbs>, kKeyRadixDigits>;
constexpr KeyDigitWeights make_key_digit_weights() {
  KeyDigitWeights table{};
  std::array<std::uint64_t, kKeyLimbs> power{1};  // 58^(5 k), least significant limb first
  for (std::size_t k = 0; k < kKeyRadixDigits; ++k) {
    for (std::size_t j = 0; j < kKeyLimbs; ++j) table[k][j] = static_cast<std::uint32_t>(power[j]);
    std::uint64_t carry = 0;
    for (auto& limb : power) {
      const std::uint64_t t = limb * kRadix + carry;
      limb = t & 0xffffff;
      carry = t >> 24;
    }
  }
  return table;
}
constexpr KeyDigitWeights kKeyDigitWeights = make_key_digit_weights();

// The value of 45 digits (zeros in front of shorter texts) as big-endian bytes at the end of `out`
// (at most 32 bytes), behind `ones` zero bytes. The radix conversion is unrolled, so the 99
// weights become constants of the multiplications.
// Inlined into both callers: as a call it cost the key path about 4% more instructions.
[[gnu::always_inline]] inline Base58Decoded place_key(const std::array<std::uint8_t, kKeyChars>& digit,
                                                      std::size_t ones, std::span<std::uint8_t> out) noexcept {
  // Radix-58^5 digits, least significant first, each below 2^30.
  std::array<std::uint32_t, kKeyRadixDigits> radix_digits{};
  for (std::size_t k = 0; k < kKeyRadixDigits; ++k) {
    const std::uint8_t* group = digit.data() + kKeyChars - kDigitsPerLimb * (k + 1);
    radix_digits[k] = (((group[0] * 58u + group[1]) * 58u + group[2]) * 58u + group[3]) * 58u + group[4];
  }
  std::array<std::uint64_t, kKeyLimbs> sums{};
#pragma GCC unroll 9
  for (std::size_t k = 0; k < kKeyRadixDigits; ++k) {
#pragma GCC unroll 11
    for (std::size_t j = 0; j < kKeyLimbs; ++j) {
      sums[j] += static_cast<std::uint64_t>(radix_digits[k]) * kKeyDigitWeights[k][j];
    }
  }

  // The value as 33 big-endian bytes (58^45 < 2^264, so nothing carries out of the top limb).
  constexpr std::size_t kValueBytes = 3 * kKeyLimbs;
  std::array<std::uint8_t, kValueBytes> value{};
  std::uint64_t carry = 0;
  for (std::size_t j = 0; j < kKeyLimbs; ++j) {
    const std::uint64_t t = sums[j] + carry;
    carry = t >> 24;
    value[kValueBytes - 1 - 3 * j] = static_cast<std::uint8_t>(t);
    value[kValueBytes - 2 - 3 * j] = static_cast<std::uint8_t>(t >> 8);
    value[kValueBytes - 3 - 3 * j] = static_cast<std::uint8_t>(t >> 16);
  }
  std::size_t first = 0;
  while (first < kValueBytes && value[first] == 0) ++first;
  const std::size_t length = kValueBytes - first;
  if (ones + length > out.size()) return {0, Base58DecodeError::TooLarge};
  std::uint8_t* const end = out.data() + out.size();
  if (length > 0) std::memcpy(end - length, value.data() + first, length);
  if (ones > 0) std::memset(end - length - ones, 0, ones);
  return {ones + length, std::nullopt};
}

// `digits` (at most 45, all in the alphabet, no leading "1") into the last bytes of `out` (at most
// 32 bytes), behind `ones` zero bytes.
Base58Decoded decode_key(std::string_view digits, std::size_t ones, std::span<std::uint8_t> out) noexcept {
  std::array<std::uint8_t, kKeyChars> digit{};
  const std::size_t pad = kKeyChars - digits.size();
  for (std::size_t i = 0; i < digits.size(); ++i) digit[pad + i] = kDigitOf[static_cast<unsigned char>(digits[i])];
  return place_key(digit, ones, out);
}

}  // namespace

std::size_t encode_base58(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
  if (bytes.size() == kKeyBytes) return encode_key(bytes.first<kKeyBytes>(), out);

  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  const auto value = bytes.subspan(zeros);

  std::size_t n = 0;
  for (; n < zeros; ++n) out[n] = '1';
  if (value.empty()) return n;

  const std::size_t limb_count = (value.size() + 3) / 4;
  const std::size_t char_count = (base58_max_len(value.size()) / kDigitsPerLimb + 1) * kDigitsPerLimb;
  std::array<std::uint32_t, kStackLimbs> small_limbs;
  std::array<char, kStackChars> small_chars;
  std::vector<std::uint32_t> large_limbs;
  std::vector<char> large_chars;
  std::uint32_t* limbs = small_limbs.data();
  std::span<char> chars(small_chars);
  if (value.size() > kStackBytes) {
    large_limbs.resize(limb_count);
    large_chars.resize(char_count);
    limbs = large_limbs.data();
    chars = large_chars;
  }
  const std::size_t start = encode_digits(value, limbs, chars);
  const std::size_t length = chars.size() - start;
  std::memcpy(out.data() + n, chars.data() + start, length);
  return n + length;
}

std::string encode_base58(std::span<const std::uint8_t> bytes) {
  std::string text(base58_max_len(bytes.size()), '\0');
  text.resize(encode_base58(bytes, std::span<char>(text.data(), text.size())));
  return text;
}

namespace {

// The common case of a key text: at most 45 characters into at most 32 bytes. The text is read as
// 45 digits with zeros in front, so every loop has a fixed length, and the character check and the
// digit lookup share one pass.
Base58Decoded decode_key_text(std::string_view text, std::span<std::uint8_t> out) noexcept {
  std::array<std::uint8_t, kKeyChars> digit{};
  const std::size_t pad = kKeyChars - text.size();
  std::uint8_t seen = 0;  // every valid digit is below 64; kNotADigit is not
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t d = kDigitOf[static_cast<unsigned char>(text[i])];
    seen = static_cast<std::uint8_t>(seen | d);
    digit[pad + i] = d;
  }
  if (seen >= 64) return {0, Base58DecodeError::BadCharacter};
  std::size_t ones = 0;
  while (ones < text.size() && digit[pad + ones] == 0) ++ones;
  return place_key(digit, ones, out);
}

// The value of a long base58 text, built in place in the tail of `out` as 32-bit
// little-endian-ordered limbs (limb j at out[size - 4j - 4]) and turned into big-endian bytes at the
// end. When the size is not a multiple of four, the last few bytes in front form a short top limb,
// kept aside and bounded by `short_limit_`. Bytes of `out` in front of the result keep what they
// held.
class InPlaceValue {
 public:
  explicit InPlaceValue(std::span<std::uint8_t> out) noexcept
      : size_(out.size()), full_limbs_(size_ / 4), short_limit_(1ULL << (8 * (size_ % 4))), end_(out.data() + size_) {}

  // value = value * multiplier + carry; false once it no longer fits.
  bool multiply_add(std::uint64_t multiplier, std::uint64_t carry) noexcept {
    for (std::size_t j = 0; j < used_; ++j) {
      std::uint8_t* const at = end_ - 4 * (j + 1);
      const std::uint64_t t = load_limb(at) * multiplier + carry;
      store_limb(at, static_cast<std::uint32_t>(t));
      carry = t >> 32;
    }
    if (short_used_) {
      short_limb_ = short_limb_ * multiplier + carry;
      return short_limb_ < short_limit_;
    }
    if (carry == 0) return true;
    // The carry is below 2^30, so one more limb always holds it.
    if (used_ < full_limbs_) {
      std::uint8_t* const at = end_ - 4 * (used_ + 1);
      std::memcpy(claimed_before_.data(), at, 4);
      store_limb(at, static_cast<std::uint32_t>(carry));
      ++used_;
      return true;
    }
    if (carry >= short_limit_) return false;
    short_limb_ = carry;
    short_used_ = true;
    return true;
  }

  // Significant bytes: those of the short limb, or those of the top full limb below it.
  [[nodiscard]] std::size_t length() const noexcept {
    if (short_used_) return 4 * used_ + static_cast<std::size_t>((std::bit_width(short_limb_) + 7) / 8);
    if (used_ == 0) return 0;
    return 4 * (used_ - 1) + static_cast<std::size_t>((std::bit_width(load_limb(end_ - 4 * used_)) + 7) / 8);
  }

  // Writes the value as the last `length()` bytes of `out`, big-endian.
  void finish(std::size_t length) noexcept {
    for (std::size_t j = 0; j < used_; ++j) {
      std::uint8_t* const at = end_ - 4 * (j + 1);
      store_limb(at, to_big_endian(load_limb(at)));
    }
    if (short_used_) {
      for (std::size_t k = 4 * used_; k < length; ++k) {
        end_[-1 - static_cast<std::ptrdiff_t>(k)] = static_cast<std::uint8_t>(short_limb_ >> (8 * (k - 4 * used_)));
      }
      return;
    }
    // The top full limb's zero bytes in front of the value are not part of the result: they get
    // their earlier contents back (the leading ones' zeros may then go there).
    for (std::size_t k = length; k < 4 * used_; ++k) {
      const std::size_t in_limb = k - 4 * (used_ - 1);  // 0 = least significant byte of the limb
      end_[-1 - static_cast<std::ptrdiff_t>(k)] = claimed_before_[3 - in_limb];
    }
  }

 private:
  std::size_t size_;
  std::size_t full_limbs_;
  std::uint64_t short_limit_;
  std::uint8_t* end_;
  std::size_t used_ = 0;  // full limbs in use
  bool short_used_ = false;
  std::uint64_t short_limb_ = 0;
  // What the most recently claimed full limb held before: bytes in front of the result are put
  // back from here.
  std::array<std::uint8_t, 4> claimed_before_{};
};

}  // namespace

Base58Decoded decode_base58_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.size() <= kKeyChars && out.size() <= kKeyBytes) return decode_key_text(text, out);
  // Every character is checked before anything is written, so a bad one is reported as such even
  // when the value would not fit, and `out` is left as it was.
  for (const char c : text) {
    if (kDigitOf[static_cast<unsigned char>(c)] == kNotADigit) return {0, Base58DecodeError::BadCharacter};
  }

  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  const std::string_view digits = text.substr(ones);
  if (out.size() <= kKeyBytes && digits.size() <= kKeyChars) return decode_key(digits, ones, out);

  // Digits go in a limb's worth at a time, the first group taking what is left over.
  InPlaceValue value(out);
  std::size_t chunk = digits.size() % kDigitsPerLimb;
  if (chunk == 0) chunk = kDigitsPerLimb;
  for (std::size_t i = 0; i < digits.size(); i += chunk, chunk = kDigitsPerLimb) {
    std::uint64_t group = 0;
    for (std::size_t k = 0; k < chunk; ++k) group = group * 58 + kDigitOf[static_cast<unsigned char>(digits[i + k])];
    if (!value.multiply_add(kPowersOf58[chunk], group)) return {0, Base58DecodeError::TooLarge};
  }
  const std::size_t length = value.length();
  if (ones + length > out.size()) return {0, Base58DecodeError::TooLarge};
  value.finish(length);
  if (ones > 0) std::memset(out.data() + out.size() - length - ones, 0, ones);
  return {ones + length, std::nullopt};
}

std::optional<std::vector<std::uint8_t>> decode_base58(std::string_view text) {
  // Each leading "1" is one byte; every other character carries log256(58) < 0.733 bytes.
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> buffer(ones + (text.size() - ones) * 733 / 1000 + 1);
  const auto decoded = decode_base58_into(text, buffer);
  if (decoded.error) return std::nullopt;
  buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(decoded.count));
  return buffer;
}

}  // namespace ds::chain
