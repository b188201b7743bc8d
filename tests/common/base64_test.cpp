#include "common/base64.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ds::common::base64_decode;
using ds::common::base64_decode_append;
using ds::common::base64_decoded_size;
using ds::common::base64_encode;
using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<Bytes> expected;
};

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, DecodesCanonicalTextAndRejectsEverythingElse) {
  const auto& c = GetParam();
  EXPECT_EQ(base64_decode(c.text), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    ::testing::Values(
        DecodeCase{"Empty", "", Bytes{}}, DecodeCase{"ThreeBytes", "AQID", Bytes{1, 2, 3}},
        DecodeCase{"OnePaddedByte", "AQ==", Bytes{1}}, DecodeCase{"TwoPaddedBytes", "AQI=", Bytes{1, 2}},
        DecodeCase{"Text", "aGVsbG8gd29ybGQ=", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        DecodeCase{"PlusAndSlash", "+/+/", Bytes{0xfb, 0xff, 0xbf}},
        DecodeCase{"AllOnes", "////", Bytes{0xff, 0xff, 0xff}}, DecodeCase{"MissingPadding", "AQI", std::nullopt},
        DecodeCase{"MissingBothPads", "AQ", std::nullopt}, DecodeCase{"SingleCharacter", "A", std::nullopt},
        DecodeCase{"NonZeroUnusedBitsOnePad", "AQJ=", std::nullopt},
        DecodeCase{"NonZeroUnusedBitsTwoPads", "AR==", std::nullopt},
        DecodeCase{"TooMuchPadding", "A===", std::nullopt}, DecodeCase{"OnlyPadding", "====", std::nullopt},
        DecodeCase{"PaddingInTheMiddle", "AQ==AQID", std::nullopt}, DecodeCase{"PadBeforeData", "AQ=D", std::nullopt},
        DecodeCase{"UrlAlphabetMinus", "AQ-D", std::nullopt}, DecodeCase{"UrlAlphabetUnderscore", "AQ_D", std::nullopt},
        DecodeCase{"Whitespace", "AQID\n", std::nullopt}, DecodeCase{"InnerSpace", "AQ D", std::nullopt},
        DecodeCase{"NulByte", std::string("AQ\0D", 4), std::nullopt},
        DecodeCase{"HighByte", "AQ\xc3\xa9", std::nullopt},
        DecodeCase{"BadCharacterInLongText", "AAAAAAAAAAAAAAAAAAAAAAAA*AAAAAAAAAAAAAAAAAAAAAAA", std::nullopt},
        DecodeCase{"BadCharacterInSecondGroupOfPair", "AAAAAA!A", std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Base64, DecodedSizeFollowsLengthAndPadding) {
  EXPECT_EQ(base64_decoded_size(""), 0u);
  EXPECT_EQ(base64_decoded_size("AQID"), 3u);
  EXPECT_EQ(base64_decoded_size("AQI="), 2u);
  EXPECT_EQ(base64_decoded_size("AQ=="), 1u);
  EXPECT_EQ(base64_decoded_size("AQIDBA=="), 4u);
  EXPECT_EQ(base64_decoded_size("AQIDB"), std::nullopt);
}

TEST(Base64, FailedAppendLeavesTheBufferAsItWas) {
  Bytes out{9, 9};
  EXPECT_FALSE(base64_decode_append("AQJ=", out));
  EXPECT_EQ(out, (Bytes{9, 9}));
  EXPECT_TRUE(base64_decode_append("AQID", out));
  EXPECT_EQ(out, (Bytes{9, 9, 1, 2, 3}));
}

TEST(Base64, EncodeThenDecodeGivesTheBytesBackForEveryLength) {
  // Lengths 0..200 cover every tail shape and both the paired and the single-group loops.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n <= 200; ++n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
    // Any single corrupted character anywhere must be caught.
    if (n > 0) {
      std::string bad = text;
      bad[rng() % (bad.size())] = '*';
      EXPECT_FALSE(base64_decode(bad).has_value()) << n;
    }
  }
}

TEST(Base64, EveryByteIsJudgedAloneAtEveryPositionOfALongText) {
  // Long texts are decoded 32 characters at a time, the full groups that remain by one more block
  // overlapping the ones before: each of the 256 byte values, put in turn at positions of the
  // blocks, of the overlapping block and of the last group, must be accepted exactly when it is in
  // the alphabet, and must then decode to its own 6 bits.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(11);
  // 75 bytes: 100 characters, 24 full groups; 81 bytes: 108 characters, 26 full groups.
  for (const std::size_t length : {75u, 81u}) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64_encode(bytes);
    for (std::size_t at : {0u, 5u, 17u, 31u, 32u, 45u, 63u, 64u, 80u, 96u, 99u, 101u, 103u, 107u}) {
      if (at >= text.size()) continue;
      for (int value = 0; value < 256; ++value) {
        std::string changed = text;
        changed[at] = static_cast<char>(value);
        const auto decoded = base64_decode(changed);
        const auto index = alphabet.find(static_cast<char>(value));
        ASSERT_EQ(decoded.has_value(), index != std::string::npos) << "byte " << value << " at " << at;
        if (!decoded) continue;
        // The character's 6 bits sit at bit offset 6 * at of the decoded stream.
        const std::size_t bit = 6 * at;
        const unsigned window =
            (unsigned{(*decoded)[bit / 8]} << 8) | (bit / 8 + 1 < decoded->size() ? (*decoded)[bit / 8 + 1] : 0u);
        ASSERT_EQ((window >> (10 - bit % 8)) & 63u, index) << "byte " << value << " at " << at;
      }
    }
  }
}

TEST(Base64, EncodesKnownVectors) {
  const std::string foobar = "foobar";
  const std::vector<std::pair<std::size_t, const char*>> vectors = {
      {0, ""}, {1, "Zg=="}, {2, "Zm8="}, {3, "Zm9v"}, {4, "Zm9vYg=="}, {5, "Zm9vYmE="}, {6, "Zm9vYmFy"}};
  for (const auto& [n, text] : vectors) {
    const Bytes bytes(foobar.begin(), foobar.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base64_encode(bytes), text);
  }
}

}  // namespace
