#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ds::chain {

/// The Bitcoin base58 alphabet: no 0, O, I or l.
inline constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

/// Encodes `bytes` (a big-endian number; each leading zero byte becomes "1") into `out`.
/// `out` must have room for the text: `base58_max_len(bytes.size())` always suffices, and 44
/// characters suffice for 32 bytes. Returns the length written. Allocates nothing for inputs of up
/// to 64 bytes.
std::size_t encode_base58(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept;

/// Upper bound of the text length for `byte_count` bytes.
constexpr std::size_t base58_max_len(std::size_t byte_count) noexcept { return byte_count * 138 / 100 + 1; }

/// Encodes into a new string (for diagnostics and tests; the hot path uses the span form).
std::string encode_base58(std::span<const std::uint8_t> bytes);

enum class Base58DecodeError { BadCharacter, TooLarge };

/// Decodes `text` into `out`, right-aligned as a big-endian number; leading "1"s count one zero byte
/// each. Returns the decoded byte count, or BadCharacter when any character is outside the
/// alphabet (checked first), or else TooLarge when the result needs more than `out.size()` bytes.
/// Bytes of `out` in front of the result are left untouched; the result occupies the last `count`
/// bytes. Allocates nothing.
struct Base58Decoded {
  std::size_t count = 0;
  std::optional<Base58DecodeError> error;
};
Base58Decoded decode_base58_into(std::string_view text, std::span<std::uint8_t> out) noexcept;

/// Decodes `text` of any length; nothing when a character is outside the alphabet.
std::optional<std::vector<std::uint8_t>> decode_base58(std::string_view text);

}  // namespace ds::chain
