#include "chain/base58.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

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
  for (const char* text : {"0", "O", "I", "l", "+", "2 2", "\xff"})
    EXPECT_EQ(decode_base58(text), std::nullopt) << text;
}

// The plain textbook algorithm, one byte or one digit at a time over an unbounded number: the oracle
// the codec is compared with.
namespace reference {

std::string encode(const Bytes& bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<int> digits;  // least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    for (int& digit : digits) {
      carry += digit * 256;
      digit = carry % 58;
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(carry % 58);
  }
  std::string text(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += kBase58Alphabet[static_cast<std::size_t>(*it)];
  return text;
}

struct Decoded {
  std::optional<Base58DecodeError> error;
  Bytes bytes;  // the result, leading zero bytes included
};

// A character outside the alphabet anywhere is BadCharacter; otherwise a result longer than
// `size` bytes is TooLarge.
Decoded decode(std::string_view text, std::size_t size) {
  for (const char c : text) {
    if (kBase58Alphabet.find(c) == std::string_view::npos) return {Base58DecodeError::BadCharacter, {}};
  }
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<int> bytes;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    int carry = static_cast<int>(kBase58Alphabet.find(text[i]));
    for (int& byte : bytes) {
      carry += byte * 58;
      byte = carry & 0xff;
      carry >>= 8;
    }
    for (; carry > 0; carry >>= 8) bytes.push_back(carry & 0xff);
  }
  Bytes out(ones, 0);
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<std::uint8_t>(*it));
  if (out.size() > size) return {Base58DecodeError::TooLarge, {}};
  return {std::nullopt, out};
}

}  // namespace reference

// A distinct non-zero byte for each position, so that a byte put back in the wrong place shows.
Bytes sentinel_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0x80 | (i * 13 % 128));
  return bytes;
}

// decode_base58_into over a buffer of `size` bytes prefilled with sentinels, checked against the
// reference: same error or same bytes in the last `count` positions, and on success every byte in
// front of them as it was.
void expect_decode_into_matches(std::string_view text, std::size_t size) {
  SCOPED_TRACE(testing::Message() << "text \"" << text << "\" into " << size << " bytes");
  const Bytes before = sentinel_bytes(size);
  Bytes out = before;
  const auto got = decode_base58_into(text, out);
  const auto want = reference::decode(text, size);
  ASSERT_EQ(got.error, want.error);
  if (want.error) return;
  ASSERT_EQ(got.count, want.bytes.size());
  EXPECT_EQ(Bytes(out.end() - static_cast<std::ptrdiff_t>(got.count), out.end()), want.bytes);
  EXPECT_TRUE(std::equal(out.begin(), out.end() - static_cast<std::ptrdiff_t>(got.count), before.begin()));
}

// encode_base58 into a span of exactly the text's length inside a larger buffer: the text must be
// the reference's and the bytes after the span untouched.
void expect_encode_matches(const Bytes& bytes) {
  const std::string want = reference::encode(bytes);
  SCOPED_TRACE(testing::Message() << bytes.size() << " bytes, text " << want);
  EXPECT_EQ(encode_base58(bytes), want);
  std::string buffer(want.size() + 8, '#');
  const std::size_t written = encode_base58(bytes, std::span<char>(buffer.data(), want.size()));
  EXPECT_EQ(buffer.substr(0, written), want);
  EXPECT_EQ(buffer.substr(want.size()), std::string(8, '#'));
}

class Base58DifferentialTest : public testing::Test {
 protected:
  // `zeros` zero bytes followed by `size` random bytes.
  Bytes random_bytes(std::size_t zeros, std::size_t size) {
    Bytes bytes(zeros, 0);
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(rng_()));
    return bytes;
  }
  // `ones` "1"s followed by `size` random alphabet characters.
  std::string random_text(std::size_t ones, std::size_t size) {
    std::string text(ones, '1');
    for (std::size_t i = 0; i < size; ++i) text += kBase58Alphabet[rng_() % kBase58Alphabet.size()];
    return text;
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(rng_() % bound); }

  std::mt19937_64 rng_{20240607};
};

TEST_F(Base58DifferentialTest, RandomBytesEncodeAndDecodeLikeTheReference) {
  for (std::size_t size = 0; size <= 100; ++size) {
    for (std::size_t zeros = 0; zeros <= 5; ++zeros) {
      for (int round = 0; round < 8; ++round) {
        const Bytes bytes = random_bytes(zeros, size);
        expect_encode_matches(bytes);
        const std::string text = reference::encode(bytes);
        ASSERT_EQ(decode_base58(text), bytes) << text;
        // Exact room, a little more (the front must stay untouched), and one byte short.
        for (std::size_t extra = 0; extra <= 5; ++extra) expect_decode_into_matches(text, bytes.size() + extra);
        if (!bytes.empty()) expect_decode_into_matches(text, bytes.size() - 1);
      }
    }
  }
}

// Random texts into random buffer sizes cross the TooLarge boundary from both sides.
TEST_F(Base58DifferentialTest, RandomTextsIntoAnySizeLikeTheReference) {
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(below(6), below(101));
    expect_decode_into_matches(text, below(90));
  }
}

// A character outside the alphabet is reported as such wherever it is, even when the value would
// not fit either.
TEST_F(Base58DifferentialTest, BadCharacterAnywhereWinsOverTooLarge) {
  const std::string bad = std::string("0OIl +/=-_\x00\x7f\x80\xc3\xff", 15);
  for (int round = 0; round < 3000; ++round) {
    std::string text = random_text(below(6), below(101));
    text.insert(below(text.size() + 1), 1, bad[below(bad.size())]);
    const auto decoded = decode_base58_into(text, std::span<std::uint8_t>());
    ASSERT_EQ(decoded.error, Base58DecodeError::BadCharacter) << text;
    expect_decode_into_matches(text, below(90));
    EXPECT_EQ(decode_base58(text), std::nullopt);
  }
}

// Keys of 32 bytes and texts of up to 45 digits into at most 32 bytes have their own path; bytes
// drawn mostly from 00 and ff push carries through every limb.
TEST_F(Base58DifferentialTest, KeysLikeTheReference) {
  for (int round = 0; round < 20000; ++round) {
    Bytes key = random_bytes(0, 32);
    const std::size_t zeros = round % 3 == 0 ? below(33) : 0;
    std::fill_n(key.begin(), zeros, 0);
    if (round % 2 == 1) {
      for (std::size_t i = zeros; i < key.size(); ++i) key[i] = below(4) == 0 ? key[i] : (below(2) == 0 ? 0x00 : 0xff);
    }
    expect_encode_matches(key);
    const std::string text = reference::encode(key);
    for (const std::size_t size : {32U, 31U, 33U}) expect_decode_into_matches(text, size);
  }
  for (std::size_t length = 0; length <= 46; ++length) {
    for (const char digit : {'z', '2', 'A'}) {
      for (const std::size_t size : {0U, 1U, 4U, 31U, 32U, 33U, 34U})
        expect_decode_into_matches(std::string(length, digit), size);
    }
  }
}

TEST(Base58EdgeTest, AllZeroAllOnesAndSingleBytes) {
  for (std::size_t size = 0; size <= 100; ++size) {
    expect_encode_matches(Bytes(size, 0));
    expect_encode_matches(Bytes(size, 0xff));
    EXPECT_EQ(decode_base58(std::string(size, '1')), Bytes(size, 0));
    EXPECT_EQ(decode_base58(reference::encode(Bytes(size, 0xff))), Bytes(size, 0xff));
  }
  for (int value = 0; value < 256; ++value) {
    const Bytes bytes = {static_cast<std::uint8_t>(value)};
    expect_encode_matches(bytes);
    expect_decode_into_matches(reference::encode(bytes), 1);
    expect_decode_into_matches(reference::encode(bytes), 0);
  }
}

// For every buffer size the largest value that fits and the smallest that does not, with and
// without a leading "1": the buffer's last, possibly partial, 32-bit word must overflow exactly.
TEST(Base58EdgeTest, ValuesAtTheEdgeOfTheBuffer) {
  for (std::size_t size = 0; size <= 70; ++size) {
    Bytes max(size, 0xff);    // 2^(8 size) - 1
    Bytes next(size + 1, 0);  // 2^(8 size)
    next[0] = 1;
    const std::string max_text = reference::encode(max);
    const std::string next_text = reference::encode(next);
    expect_decode_into_matches(max_text, size);
    expect_decode_into_matches(next_text, size);
    expect_decode_into_matches(next_text, size + 1);
    expect_decode_into_matches("1" + max_text, size);
    expect_decode_into_matches("1" + max_text, size + 1);
    expect_decode_into_matches(std::string(size, '1'), size);
    expect_decode_into_matches(std::string(size + 1, '1'), size);
  }
}

TEST(Base58EdgeTest, ThirtyTwoByteLimits) {
  std::array<std::uint8_t, 32> out{};
  struct Case {
    const char* name;
    std::string text;
    std::optional<Base58DecodeError> error;
  };
  const Case cases[] = {
      {"32 ones", std::string(32, '1'), std::nullopt},
      {"33 ones", std::string(33, '1'), Base58DecodeError::TooLarge},
      {"2^256 - 1", "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", std::nullopt},
      {"2^256", "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFH", Base58DecodeError::TooLarge},
      {"1 then 2^256 - 1", "1JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", Base58DecodeError::TooLarge},
      {"44 z", std::string(44, 'z'), Base58DecodeError::TooLarge},
      {"44 z then 0", std::string(44, 'z') + "0", Base58DecodeError::BadCharacter},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base58_into(c.text, out);
    EXPECT_EQ(decoded.error, c.error) << c.name;
    expect_decode_into_matches(c.text, 32);
  }
  EXPECT_EQ(reference::encode(Bytes(32, 0xff)), cases[2].text);
  Bytes two_to_256(33, 0);
  two_to_256[0] = 1;
  EXPECT_EQ(reference::encode(two_to_256), cases[3].text);
  ASSERT_FALSE(decode_base58_into(cases[2].text, out).error);
  EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(32, 0xff));
}

}  // namespace
}  // namespace ds::chain
