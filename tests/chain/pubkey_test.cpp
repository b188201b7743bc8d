/*
 * Checks that a 32-byte key and its base58 text turn into each other without loss, and that
 * unusable text is refused with the right kind of error. Fixed keys pin the exact text and its
 * longest form, a table covers the refusals, and random keys go through to_base58() and back
 * through from_str(). Formatting with fmt must give the same text.
 */
#include "chain/pubkey.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ds::chain {
namespace {

// Base58 writes each leading zero byte as one "1", so 32 zero bytes give 32 of them.
const std::string kAllOnes(32, '1');

TEST(PubkeyTest, AllZeroKeyIsThirtyTwoOnes) {
  EXPECT_EQ(Pubkey().to_base58().view(), kAllOnes);
  EXPECT_EQ(Pubkey::from_str(kAllOnes), Pubkey());
}

TEST(PubkeyTest, KnownProgramId) {
  const Pubkey::Bytes bytes = {0x06, 0xdd, 0xf6, 0xe1, 0xd4, 0x67, 0xa8, 0x59, 0xd8, 0x3f, 0x75,
                               0x01, 0xff, 0xce, 0x05, 0x9a, 0xa7, 0x93, 0x7c, 0x78, 0xce, 0xfd,
                               0x04, 0x0f, 0xfc, 0xcf, 0xd2, 0x28, 0xda, 0x06, 0x55, 0x68};
  const std::string text = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";
  EXPECT_EQ(Pubkey(bytes).to_base58().view(), text);
  EXPECT_EQ(Pubkey::from_str(text), Pubkey(bytes));
}

TEST(PubkeyTest, LongestTextIs44Characters) {
  // All bits set is the largest value, 2^256 - 1. It lies between 58^43 and 58^44 and so needs 44
  // digits.
  Pubkey::Bytes max;
  max.fill(0xff);
  const auto text = Pubkey(max).to_base58();
  EXPECT_EQ(text.view().size(), 44u);
  EXPECT_EQ(Pubkey::from_str(text.view()), Pubkey(max));
}

TEST(PubkeyTest, ParseErrors) {
  struct Case {
    const char* name;
    std::string text;
    PubkeyTextError expected;
  };
  // BadLength covers text over 44 characters, refused before decoding, and text that decodes to
  // fewer than 32 bytes. BadBase58 covers foreign characters and values that need more than 32
  // bytes. So 31 ones are BadLength, 33 ones BadBase58, and 45 ones BadLength again.
  const Case cases[] = {
      {"empty decodes to 0 bytes", "", PubkeyTextError::BadLength},
      {"45 valid digits are too long before decoding", std::string(45, '2'), PubkeyTextError::BadLength},
      {"45 ones", std::string(45, '1'), PubkeyTextError::BadLength},
      {"31 bytes", std::string(31, '1'), PubkeyTextError::BadLength},
      {"33 ones need 33 bytes", std::string(33, '1'), PubkeyTextError::BadBase58},
      {"value above 2^256", std::string(44, 'z'), PubkeyTextError::BadBase58},
      {"zero digit", "0" + std::string(31, '1'), PubkeyTextError::BadBase58},
      {"capital O", std::string(31, '1') + "O", PubkeyTextError::BadBase58},
      {"capital I", std::string(31, '1') + "I", PubkeyTextError::BadBase58},
      {"lower l", std::string(31, '1') + "l", PubkeyTextError::BadBase58},
      {"space", std::string(31, '1') + " ", PubkeyTextError::BadBase58},
      {"byte above 127", std::string(31, '1') + "\xc3", PubkeyTextError::BadBase58},
  };
  for (const auto& c : cases) {
    const auto parsed = Pubkey::from_str(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.expected) << c.name;
  }
}

TEST(PubkeyTest, FormattingIgnoresWidth) {
  // A width of 60 would normally add 28 spaces before the 32 characters.
  EXPECT_EQ(fmt::format("{:>60}", Pubkey()), kAllOnes);
  EXPECT_EQ(fmt::format("[{}]", Pubkey()), "[" + kAllOnes + "]");
}

TEST(PubkeyTest, RandomKeysRoundTrip) {
  // The fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Pubkey::Bytes bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // Leading zero bytes exercise the leading-"1" rule.
    for (int z = 0; z < i % 4; ++z) bytes[static_cast<std::size_t>(z)] = 0;
    const auto text = Pubkey(bytes).to_base58();
    // 32 is reached only when each byte takes a single character, as in the all-zero key.
    EXPECT_GE(text.view().size(), 32u);
    EXPECT_LE(text.view().size(), 44u);
    ASSERT_EQ(Pubkey::from_str(text.view()), Pubkey(bytes)) << text.view();
  }
}

}  // namespace
}  // namespace ds::chain
