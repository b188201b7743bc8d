/*
 * Checks the decimal text of 256-bit integers read from 32 little-endian bytes. Fixed cases cover
 * the ends of the range, limb borders and long runs of zeros, while a pseudo-random sweep compares
 * 64-bit values with std::to_string.
 */
#include "token/u256.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ds::token {
namespace {

// Reads 64 hex digits in memory order, two per byte, so the least significant byte comes first:
// "0100..." is 1, not a large number.
std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return bytes;
}

// `bit` must be below 256. Bit 32 sets byte 4 to 1, and bit 255 sets byte 31 to 0x80.
std::array<std::uint8_t, 32> pow2(unsigned bit) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
  return bytes;
}

std::string decimal(const std::array<std::uint8_t, 32>& le) { return U256::from_le_bytes(le).to_decimal(); }

struct DecimalCase {
  const char* name;
  std::array<std::uint8_t, 32> le;
  std::string_view expected;
};

TEST(U256, DecimalTextOfLittleEndianBytes) {
  std::array<std::uint8_t, 32> all_ones;
  all_ones.fill(0xFF);
  const DecimalCase cases[] = {
      {"zero", {}, "0"},
      {"one is byte 0", pow2(0), "1"},
      {"2^32 crosses a limb", pow2(32), "4294967296"},
      {"2^64 is not truncated", pow2(64), "18446744073709551616"},
      {"2^128", pow2(128), "340282366920938463463374607431768211456"},
      {"2^248 is the last byte", pow2(248),
       "452312848583266388373324160190187140051835877600158453279131187530910662656"},
      {"2^255 has 77 digits", pow2(255),
       "57896044618658097711785492504343953926634992332820282019728792003956564819968"},
      {"2^256-1 has 78 digits", all_ones,
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      // Zero runs inside the nine-digit groups must keep their zeros.
      {"10^27", from_hex("000000e83c80d09f3c2e3b030000000000000000000000000000000000000000"),
       "1000000000000000000000000000"},
      {"10^38", from_hex("0000000040228a097ac4865aa84c3b4b00000000000000000000000000000000"),
       "100000000000000000000000000000000000000"},
      {"10^75 + 7", from_hex("070000000000000000e88ebe312af28bf2503d977778f0b32b82c281ddfa3502"),
       "1000000000000000000000000000000000000000000000000000000000000000000000000007"},
      {"2^128 + 1", from_hex("0100000000000000000000000000000001000000000000000000000000000000"),
       "340282366920938463463374607431768211457"},
  };
  // Kept across the rows, so a long result is followed by a shorter one, as when the 28 digits of
  // 10^27 replace the 78 of 2^256-1; leftover digits would show.
  std::string reused = "a text longer than any decimal of 256 bits: its place is taken, not appended to";
  for (const auto& c : cases) {
    EXPECT_EQ(decimal(c.le), c.expected) << c.name;
    U256::from_le_bytes(c.le).assign_decimal_to(reused);
    EXPECT_EQ(reused, c.expected) << c.name;
  }
}

TEST(U256, MatchesStandardFormattingWithin64Bits) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    // Vary the magnitude so that every digit count and the 10^9 group boundaries are reached.
    const std::uint64_t value = rng() >> (rng() % 64);
    std::array<std::uint8_t, 32> le{};
    for (std::size_t b = 0; b < 8; ++b) le[b] = static_cast<std::uint8_t>(value >> (8 * b));
    ASSERT_EQ(U256(value).to_decimal(), std::to_string(value));
    ASSERT_EQ(U256::from_le_bytes(le), U256(value));
  }
  // Tests both sides of each power of ten, such as 999999999, which fills one nine-digit group,
  // and 1000000000, which needs a second. The last step makes p 10^19, which still fits in 64
  // bits, so the loop ends without wrapping.
  for (std::uint64_t p = 1; p <= 1'000'000'000'000'000'000ULL; p *= 10) {
    EXPECT_EQ(U256(p).to_decimal(), std::to_string(p));
    EXPECT_EQ(U256(p - 1).to_decimal(), std::to_string(p - 1));
  }
  EXPECT_EQ(U256(UINT64_MAX).to_decimal(), "18446744073709551615");
}

}  // namespace
}  // namespace ds::token
