#include "common/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimDropsOnlyTheGivenBlanksAtEitherEnd) {
  EXPECT_EQ(ds::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(ds::trim(" \r\n "), "");
  EXPECT_EQ(ds::trim("x\n", " \t"), "x\n");
}

TEST(Text, PercentDecodeKeepsMalformedEscapes) {
  EXPECT_EQ(ds::percent_decode("p%40ss%2F"), "p@ss/");
  EXPECT_EQ(ds::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(ds::percent_decode("%"), "%");
  EXPECT_EQ(ds::percent_decode("a%41"), "aA");
}

TEST(Text, StandsAloneBetweenCharactersThatAreNoLettersOrDigits) {
  EXPECT_TRUE(ds::stands_alone("port 123 failed", 5, 3));
  EXPECT_TRUE(ds::stands_alone("\"Kp3\"", 1, 3));
  EXPECT_TRUE(ds::stands_alone("123", 0, 3));
  EXPECT_TRUE(ds::stands_alone("x.12", 2, 2));
  EXPECT_FALSE(ds::stands_alone("port 5123", 6, 3));
  EXPECT_FALSE(ds::stands_alone("ledger", 0, 3));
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

TEST(Text, SizeTextUsesTheLargestWholeUnit) {
  EXPECT_EQ(ds::size_text(std::size_t{10} << 20), "10 MiB");
  EXPECT_EQ(ds::size_text(std::size_t{16} << 10), "16 KiB");
  EXPECT_EQ(ds::size_text((std::size_t{1} << 20) + 1024), "1025 KiB");
  EXPECT_EQ(ds::size_text(1000), "1000 bytes");
  EXPECT_EQ(ds::size_text(0), "0 bytes");
}

TEST(Text, PrintableEscapesWhatATerminalWouldActOn) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text and UTF-8 stay", "Node is behind: 42 slots \xc3\xa9\xe2\x82\xac",
       "Node is behind: 42 slots \xc3\xa9\xe2\x82\xac"},
      {"line breaks and tabs", "a\nb\r\tc", "a\\nb\\r\\tc"},
      {"escape sequences", "\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
      {"C1 controls as UTF-8",
       "\xc2\x9b"
       "31m\xc2\x85",
       "\\u{9b}31m\\u{85}"},
      {"bidirectional overrides and line separators",
       "\xe2\x80\xae"
       "abc\xe2\x80\xa8\xe2\x81\xa6",
       "\\u{202e}abc\\u{2028}\\u{2066}"},
      {"bytes that are not UTF-8", "\x9b\xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80",
       "\\x{9b}\\x{ff}\\x{c3}(\\x{ed}\\x{a0}\\x{80}\\x{f4}\\x{90}\\x{80}\\x{80}"},
      {"overlong forms", "\xc0\x80\xe0\x80\xaf", "\\x{c0}\\x{80}\\x{e0}\\x{80}\\x{af}"},
      {"a sequence cut at the end", "ok\xe2\x82", "ok\\x{e2}\\x{82}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ds::printable(c.text), c.shown) << c.name;
}

TEST(Text, PrintableCutsLongTextAtAWholeCharacterOrEscape) {
  EXPECT_EQ(ds::printable(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(ds::printable(std::string(1025, 'a')), std::string(1024, 'a') + "...");
  EXPECT_EQ(ds::printable(std::string(1 << 20, 'a')).size(), 1027u);
  EXPECT_EQ(ds::printable("abcd\xc3\xa9", 5), "abcd...");
  EXPECT_EQ(ds::printable("abc\x1b", 8), "abc...");
  EXPECT_EQ(ds::printable("abc\x1b", 9), "abc\\u{1b}");
  EXPECT_EQ(ds::printable("", 0), "");
}

}  // namespace
