#include "chain/base58.hpp"

#include <array>

namespace ds::chain {
namespace {

constexpr std::array<std::int8_t, 256> make_digit_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDigitOf = make_digit_table();

}  // namespace

std::size_t encode_base58(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

  // Base-58 digits, least significant first, built by repeated multiply-and-add.
  std::array<std::uint8_t, base58_max_len(64)> small{};
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> digits;
  const std::size_t capacity = base58_max_len(bytes.size());
  if (capacity <= small.size()) {
    digits = std::span<std::uint8_t>(small.data(), capacity);
  } else {
    large.resize(capacity);
    digits = large;
  }
  std::size_t length = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (std::size_t j = 0; j < length; ++j) {
      carry += static_cast<std::uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[length++] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
  }

  std::size_t n = 0;
  for (std::size_t i = 0; i < zeros; ++i) out[n++] = '1';
  for (std::size_t j = length; j > 0; --j) out[n++] = kBase58Alphabet[digits[j - 1]];
  return n;
}

std::string encode_base58(std::span<const std::uint8_t> bytes) {
  std::string text(base58_max_len(bytes.size()), '\0');
  text.resize(encode_base58(bytes, std::span<char>(text.data(), text.size())));
  return text;
}

Base58Decoded decode_base58_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // Big-endian accumulator in the tail of `out`: out[size - length .. size).
  const std::size_t size = out.size();
  std::size_t length = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    const std::int8_t digit = kDigitOf[static_cast<unsigned char>(text[i])];
    if (digit < 0) return {0, Base58DecodeError::BadCharacter};
    std::uint32_t carry = static_cast<std::uint32_t>(digit);
    for (std::size_t j = 0; j < length; ++j) {
      std::uint8_t& byte = out[size - 1 - j];
      carry += static_cast<std::uint32_t>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      if (length == size) return {0, Base58DecodeError::TooLarge};
      out[size - 1 - length++] = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
  }
  if (ones + length > size) return {0, Base58DecodeError::TooLarge};
  for (std::size_t j = 0; j < ones; ++j) out[size - 1 - length - j] = 0;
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
