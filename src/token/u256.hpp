#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace ds::token {

/// An unsigned 256-bit integer: the supply of a mint. Plain value, copied freely.
class U256 {
 public:
  static constexpr std::size_t kBytes = 32;
  /// Upper bound of the decimal length: 2^256 - 1 has 78 digits.
  static constexpr std::size_t kMaxDecimalDigits = 78;

  constexpr U256() noexcept = default;
  explicit constexpr U256(std::uint64_t value) noexcept
      : limbs_{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32), 0, 0, 0, 0, 0, 0} {}

  /// Reads 32 bytes as a little-endian number (the first byte is the least significant).
  [[nodiscard]] static U256 from_le_bytes(std::span<const std::uint8_t, kBytes> bytes) noexcept;

  /// The decimal text: digits only, no sign, no leading zeros, "0" for zero.
  [[nodiscard]] std::string to_decimal() const;
  /// The same text in place of what `out` held, in its memory when it has room.
  void assign_decimal_to(std::string& out) const;

  friend constexpr bool operator==(const U256&, const U256&) noexcept = default;

 private:
  // Writes the digits into the end of `buffer`; returns where they start.
  std::size_t write_digits(std::array<char, kMaxDecimalDigits>& buffer) const noexcept;

  // 32-bit limbs, least significant first: dividing them by 10^9 needs only 64-bit arithmetic.
  std::array<std::uint32_t, 8> limbs_{};
};

}  // namespace ds::token
