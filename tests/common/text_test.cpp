#include "common/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimDropsOnlyTheGivenBlanksAtEitherEnd) {
  EXPECT_EQ(ds::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(ds::trim(" \r\n "), "");
  EXPECT_EQ(ds::trim("x\n", " \t"), "x\n");
}

TEST(Text, IequalsIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(ds::iequals("Retry-After", "retry-after"));
  EXPECT_FALSE(ds::iequals("retry-after", "retry-afte"));
  EXPECT_FALSE(ds::iequals("a", "\xc3\x81"));
}

TEST(Text, ParseUnsignedDecimalTakesOnePlusThenDigitsThatFit) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ds::parse_unsigned_decimal(c.text), c.value) << c.text;
}

}  // namespace
