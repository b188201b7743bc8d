#include "chain/base58.hpp"

#include <gtest/gtest.h>

namespace ds::chain {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base58Test, KnownVectors) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{0x61}, "2g"},
      {{0x62, 0x62, 0x62}, "a3gV"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base58(c.bytes), c.text);
    EXPECT_EQ(decode_base58(c.text), c.bytes) << c.text;
  }
}

TEST(Base58Test, LongInputsRoundTrip) {
  Bytes bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  bytes[0] = 0;
  bytes[1] = 0;
  const auto text = encode_base58(bytes);
  EXPECT_EQ(text.substr(0, 2), "11");
  EXPECT_EQ(decode_base58(text), bytes);
  EXPECT_EQ(decode_base58(std::string(100, '1')), Bytes(100, 0));
}

TEST(Base58Test, RejectsCharactersOutsideTheAlphabet) {
  for (const char* text : {"0", "O", "I", "l", "+", "2 2", "\xff"}) EXPECT_EQ(decode_base58(text), std::nullopt) << text;
}

}  // namespace
}  // namespace ds::chain
