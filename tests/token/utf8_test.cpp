#include "token/utf8.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ds::token {
namespace {

struct Utf8Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool valid;
};

// Independent reference: decode code point by code point and check the Unicode scalar value rules.
bool reference_valid(const std::vector<std::uint8_t>& s) {
  // Each round takes one whole code point, and i always stands at the start of a sequence. Empty
  // input skips the loop and is valid.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint32_t b = s[i];
    std::size_t n;
    std::uint32_t cp;
    // The lead byte only fixes the length here. C0, C1 and F5 to F7 pass this step and are refused
    // by the range check further down, while continuation bytes and F8 to FF match no branch.
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else
      return false;
    // Has to come before the inner loop, which would otherwise read past the end of a truncated
    // sequence.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code point that needs n bytes, and anything lower is overlong. E0 9F BF decodes
    // to 0x7FF, which is below 0x800 and would fit in two bytes.
    const std::uint32_t min = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

TEST(Utf8, Table) {
  const Utf8Case cases[] = {
      {"empty", {}, true},
      {"ascii", {'a', 'b', 'c'}, true},
      {"NUL and DEL are valid", {0x00, 0x7F}, true},
      {"long ascii run", std::vector<std::uint8_t>(37, 'x'), true},
      {"U+0080", {0xC2, 0x80}, true},
      {"U+07FF", {0xDF, 0xBF}, true},
      {"U+0800", {0xE0, 0xA0, 0x80}, true},
      {"U+D7FF", {0xED, 0x9F, 0xBF}, true},
      {"U+E000", {0xEE, 0x80, 0x80}, true},
      {"U+FFFF", {0xEF, 0xBF, 0xBF}, true},
      {"U+10000", {0xF0, 0x90, 0x80, 0x80}, true},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
      {"overlong NUL C0 80", {0xC0, 0x80}, false},
      {"overlong C1 BF", {0xC1, 0xBF}, false},
      {"overlong 3-byte E0 9F BF", {0xE0, 0x9F, 0xBF}, false},
      {"overlong 4-byte F0 8F BF BF", {0xF0, 0x8F, 0xBF, 0xBF}, false},
      {"surrogate U+D800", {0xED, 0xA0, 0x80}, false},
      {"surrogate U+DFFF", {0xED, 0xBF, 0xBF}, false},
      {"U+110000", {0xF4, 0x90, 0x80, 0x80}, false},
      {"F5 lead", {0xF5, 0x80, 0x80, 0x80}, false},
      {"FF byte", {0xFF}, false},
      {"lone continuation", {0x80}, false},
      {"truncated 2-byte at end", {'a', 0xC3}, false},
      {"truncated 4-byte at end", {0xF0, 0x9F, 0x98}, false},
      {"ascii inside a sequence", {0xE2, 'a', 0x82}, false},
      {"bad third byte", {0xE2, 0x82, 0x41}, false},
      {"bad fourth byte", {0xF0, 0x9F, 0x98, 0xC0}, false},
      // The eight-byte ASCII skip must not jump over a bad byte that follows it.
      {"bad byte after eight ascii", {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 0xFF}, false},
      {"bad byte at position 7", {'a', 'a', 'a', 'a', 'a', 'a', 'a', 0x80, 'a', 'a'}, false},
      {"sequence straddling the 8-byte step", {'a', 'a', 'a', 'a', 'a', 'a', 0xE2, 0x82, 0xAC, 'a'}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    // A failure here alone means that the reference is wrong, not the function under test.
    EXPECT_EQ(reference_valid(c.bytes), c.valid) << "reference disagrees on " << c.name;
  }
}

TEST(Utf8, AgreesWithReferenceOnEveryShortSequence) {
  // Every 1- and 2-byte input, and every 3-byte input over a spread of interesting bytes, placed
  // after an ASCII prefix of varying length so both the fast skip and the byte loop are exercised.
  const std::vector<std::uint8_t> interesting = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                                 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                                 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // Prefixes of 0, 3, 6 and 9 bytes. With 6, a longer sequence crosses the eight-byte boundary,
  // and with 9 it starts after a full block of ASCII.
  for (std::size_t prefix = 0; prefix < 10; prefix += 3) {
    std::vector<std::uint8_t> s(prefix, 'p');
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        // Cuts the buffer back to the prefix, so nothing is left over from the previous round.
        s.resize(prefix);
        s.push_back(static_cast<std::uint8_t>(a));
        s.push_back(static_cast<std::uint8_t>(b));
        ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << prefix << ": " << a << " " << b;
      }
    }
    // Starts at C0 because lower bytes cannot begin a longer sequence. The 64 leads and 25 choices
    // for each of three further bytes make 1000000 inputs per prefix. When a lead needs fewer than
    // four bytes, the rest are judged as sequences of their own.
    for (int a = 0xC0; a < 256; ++a) {
      for (auto b : interesting) {
        for (auto c : interesting) {
          for (auto d : interesting) {
            s.resize(prefix);
            s.insert(s.end(), {static_cast<std::uint8_t>(a), b, c, d});
            // Stops at the first mismatch. The unary plus in the message makes the bytes print as
            // numbers and not as characters.
            ASSERT_EQ(is_valid_utf8(s), reference_valid(s))
                << prefix << ": " << a << " " << +b << " " << +c << " " << +d;
          }
        }
      }
    }
  }
}

// ASCII texts of every length up to 48 with one sequence (valid or not) at every place: the
// sixteen- and eight-byte skips and the check of a text's last eight bytes must never pass over a
// byte that the loop would refuse, nor refuse one it would pass.
TEST(Utf8, AgreesWithReferenceAtEveryPlaceOfATextAroundTheSkips) {
  const std::vector<std::vector<std::uint8_t>> sequences = {
      {0x80},
      {0xFF},
      {0xC3, 0xA9},
      {0xC3},
      {0xE2, 0x82, 0xAC},
      {0xE2, 0x82},
      {0xED, 0xA0, 0x80},
      {0xF0, 0x9F, 0x98, 0x80},
      {0xF0, 0x9F, 0x98},
      {0xF4, 0x90, 0x80, 0x80},
      {0xC0, 0x80},
  };
  for (const auto& sequence : sequences) {
    for (std::size_t length = 0; length <= 48; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::vector<std::uint8_t> s(length, 'a');
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), sequence.begin(), sequence.end());
        ASSERT_EQ(is_valid_utf8(s), reference_valid(s)) << "length " << length << ", at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace ds::token
