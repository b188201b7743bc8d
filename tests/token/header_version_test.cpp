/*
 * Checks that the header version is byte 2 of the account data, read only when at least 8 bytes
 * are present. Successes and failures are both turned into text, so a single table covers them.
 */
#include "token/header_version.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token/mint_bytes.hpp"

namespace ds::token {
namespace {

struct VersionCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string expected;  // the version in decimal, or the error message
};

std::string describe(const Result<std::uint8_t>& result) {
  return result ? std::to_string(*result) : result.error().message();
}

TEST(HeaderVersion, Table) {
  // The 215-byte mint begins with its authority tag, 1 as a little-endian u32: 01 00 00 00. Byte 2
  // is therefore 0.
  const VersionCase cases[] = {
      {"exactly 8 bytes", {9, 9, 3, 9, 9, 9, 9, 9}, "3"},
      {"longer data reads only byte 2", {0, 0, 42, 0, 0, 0, 0, 0, 0xFF, 0xFF}, "42"},
      {"255 stays 255", {0, 0, 255, 0, 0, 0, 0, 0}, "255"},
      {"7 bytes", {1, 2, 3, 4, 5, 6, 7}, "account bytes too short to read header (len=7)"},
      {"empty", {}, "account bytes too short to read header (len=0)"},
      {"a mint with a mint authority", testing::account_of_length(215), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(extract_version_from_bytes(c.bytes)), c.expected) << c.name;
  }
}

TEST(HeaderVersion, ErrorHasNoCause) {
  // Three bytes do include byte 2, yet the read must fail because the header is incomplete.
  const auto result = extract_version_from_bytes(std::vector<std::uint8_t>(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause_count(), 0u);
}

TEST(HeaderVersion, WidensWithoutSignToSmallint) {
  const auto version = extract_version_from_bytes(std::vector<std::uint8_t>{0, 0, 0xFF, 0, 0, 0, 0, 0});
  ASSERT_TRUE(version);
  // Through a signed 8-bit type, 0xFF would become -1 here.
  EXPECT_EQ(static_cast<std::int16_t>(*version), 255);
}

}  // namespace
}  // namespace ds::token
