/*
 * Tests the JSON form of token metadata along two paths: a JSON value that is then serialised, and
 * text written straight into a buffer or appended to a string. Literal expectations pin the
 * serialised form first: member order, nulls, wide numbers and escapes. That form then serves as
 * the reference for the direct writer, over a built set of edge cases and over random records.
 * Both helpers return text and use checks that let the test go on.
 */
#include "token/ledger_token_metadata.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

namespace ds::ledger {
namespace {

// A failed conversion is reported here and gives an empty text, so the caller's comparison fails
// as well instead of dereferencing nothing.
std::string json_text(const TokenMetadata& record) {
  const auto value = to_json(record);
  EXPECT_TRUE(value);
  return value ? boost::json::serialize(*value) : std::string();
}

// The shared starting point, which tests copy and change one aspect at a time. It has one
// authority present and one absent, so both forms appear in the expected text.
TokenMetadata example_record() {
  return TokenMetadata{.name = "A",
                       .mint = "11111111111111111111111111111111",
                       .symbol = "B",
                       .uri = "",
                       .decimals = 6,
                       .mint_authority = "11111111111111111111111111111111",
                       .freeze_authority = std::nullopt,
                       .supply = "1000",
                       .origin_chain_id = 1,
                       .origin_chain_mint = "m",
                       .additional_metadata = {{"derived_from", "1"}, {"1", "m"}}};
}

TEST(LedgerTokenMetadataJson, CompactTextMatchesByteForByte) {
  EXPECT_EQ(json_text(example_record()),
            R"({"name":"A","mint":"11111111111111111111111111111111","symbol":"B","uri":"","decimals":6,)"
            R"("mintAuthority":"11111111111111111111111111111111","freezeAuthority":null,"supply":"1000",)"
            R"("originChainId":1,"originChainMint":"m","additionalMetadata":[["derived_from","1"],["1","m"]]})");
}

// The run builds each document in a scratch buffer: the value and everything inside it must come
// from the storage given, and the text must not change.
TEST(LedgerTokenMetadataJson, GivenStorageHoldsTheWholeValue) {
  // The order of declarations matters: the storage pointer does not own `scratch`, so the buffer
  // and the resource must outlive the value built in them.
  unsigned char buffer[4096];
  boost::json::monotonic_resource scratch(buffer, sizeof buffer);
  const boost::json::storage_ptr storage(&scratch);
  const auto value = to_json(example_record(), storage);
  ASSERT_TRUE(value);
  EXPECT_EQ(boost::json::serialize(*value), json_text(example_record()));
  const auto& object = value->as_object();
  // Storage is compared by address, because a value built on the default resource would serialise
  // to the same text and go unnoticed.
  EXPECT_EQ(object.storage().get(), storage.get());
  for (const char* key : {"name", "mintAuthority", "supply", "additionalMetadata"}) {
    EXPECT_EQ(object.at(key).storage().get(), storage.get()) << key;
  }
  // Goes down to a string inside a pair, the deepest level, where a nested list could have been
  // built with other storage.
  const auto& pair = object.at("additionalMetadata").as_array().at(0).as_array();
  EXPECT_EQ(pair.storage().get(), storage.get());
  EXPECT_EQ(pair.at(1).storage().get(), storage.get());
}

TEST(LedgerTokenMetadataJson, AbsentAuthoritiesAreNullNotLeftOut) {
  auto record = example_record();
  record.mint_authority.reset();
  const auto text = json_text(record);
  // The example already lacks a freeze authority, so both nulls are expected side by side and in
  // this order.
  EXPECT_NE(text.find(R"("mintAuthority":null,"freezeAuthority":null,)"), std::string::npos) << text;
}

TEST(LedgerTokenMetadataJson, WideNumbersAndEmptyList) {
  auto record = example_record();
  record.decimals = 255;
  record.origin_chain_id = 4294967295;
  // This is 2 to the power 255, far beyond any built-in integer, so the supply has to stay a
  // string with each digit kept. The chain id above is the largest 32-bit value.
  record.supply = "57896044618658097711785492504343953926634992332820282019728792003956564819968";
  record.additional_metadata.clear();
  const auto text = json_text(record);
  EXPECT_NE(text.find(R"("decimals":255,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("supply":"57896044618658097711785492504343953926634992332820282019728792003956564819968")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("originChainId":4294967295,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("additionalMetadata":[]})"), std::string::npos) << text;
}

TEST(LedgerTokenMetadataJson, EscapesQuoteBackslashAndControlsAndKeepsNonAscii) {
  struct EscapeCase {
    std::string name;
    std::string written;
  };
  // Each case pairs a raw name with its expected JSON spelling. The name with a NUL passes its
  // length of 8, since the constructor would otherwise stop at the NUL. Slash, 0x7f and UTF-8
  // sequences are expected unchanged.
  const EscapeCase cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"back\\slash", R"(back\\slash)"},
      {"line\nbreak\ttab\rcr", R"(line\nbreak\ttab\rcr)"},
      {std::string("nul\0byte", 8), R"(nul\u0000byte)"},
      {"\x01\x1f", R"(\u0001\u001f)"},
      {"\b\f", R"(\b\f)"},
      {"a/b \x7f", "a/b \x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto record = example_record();
    record.name = c.name;
    const auto text = json_text(record);
    // The opening {"name":" takes 9 characters and the closing quote and comma take 2. For say
    // "hi", written with 10 characters, the first 21 are compared, so a name that runs on too long
    // fails too.
    EXPECT_EQ(text.substr(0, 9 + c.written.size() + 2), "{\"name\":\"" + c.written + "\",") << c.written;
  }
}

// The text written directly, through a buffer of exactly `json_text_bound` bytes followed by a
// guard: nothing may be written past the text's own end, and the bound must hold it.
std::string direct_text(const TokenMetadata& record) {
  constexpr char kGuard = '\x5a';
  const std::size_t bound = json_text_bound(record);
  std::vector<char> buffer(bound + 64, kGuard);
  const std::size_t length = write_json_text(record, buffer.data());
  EXPECT_LE(length, bound);
  // The scan begins at the text's end, not at the bound, so scratch writes inside the unused part
  // of the bound are caught as well as those beyond it.
  for (std::size_t i = length; i < buffer.size(); ++i) {
    if (buffer[i] != kGuard) {
      ADD_FAILURE() << "a byte written at " << i << ", past the text's " << length;
      break;
    }
  }
  // Starting from a string that is not empty shows that appending keeps what was there and adds
  // the same bytes as the buffer version.
  std::string appended = "prefix";
  EXPECT_TRUE(append_json_text(record, appended));
  EXPECT_EQ(appended.substr(0, 6), "prefix");
  EXPECT_EQ(std::string_view(appended).substr(6), std::string_view(buffer.data(), length));
  return std::string(buffer.data(), length);
}

// Every byte value, each escape at every place of a text around the eight-byte groups the writer
// copies, empty and absent members, numbers at their edges, many pairs, and long texts.
TEST(LedgerTokenMetadataJson, DirectTextIsTheSerialisedValueByteForByte) {
  std::vector<TokenMetadata> records;
  records.push_back(example_record());
  records.push_back(TokenMetadata{});
  auto both_absent = example_record();
  both_absent.mint_authority.reset();
  both_absent.freeze_authority.reset();
  records.push_back(both_absent);
  auto both_present = example_record();
  both_present.freeze_authority = "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG";
  // An authority that is present but empty must be written as "" and not as null.
  both_present.mint_authority = "";
  records.push_back(both_present);
  auto wide = example_record();
  wide.decimals = 255;
  wide.origin_chain_id = 4294967295;
  // This is 2 to the power 256 less 1, a supply of 78 digits.
  wide.supply = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  records.push_back(wide);
  auto zeros = example_record();
  zeros.decimals = 0;
  zeros.origin_chain_id = 0;
  records.push_back(zeros);

  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  // Reversing the bytes puts each at another place within a group of eight: the quote, byte 34,
  // stands at offset 34 and then at 221, which are places 2 and 5.
  for (const std::string& text : {every_byte, std::string(every_byte.rbegin(), every_byte.rend())}) {
    auto record = example_record();
    record.name = text;
    record.additional_metadata.emplace_back(text, text);
    records.push_back(record);
  }
  // A text of every length up to 40 with one byte to escape at every place (and none).
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\0', '\x7f', '\xc3'}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      // When `at` equals `length` no byte is replaced, which gives the plain text. Lengths 0 to 40
      // make 861 texts for each special byte.
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        if (at < length) text[at] = special;
        auto record = example_record();
        record.uri = text;
        record.origin_chain_mint = text;
        record.additional_metadata = {{text, "v"}, {"k", text}};
        records.push_back(record);
      }
    }
  }
  auto all_escaped = example_record();  // the bound's worst case: every byte as \u00xx
  all_escaped.symbol = std::string(1000, '\x02');
  records.push_back(all_escaped);
  auto long_texts = example_record();
  // One MiB without a single escape, followed by a text in which each character needs one: 100,003
  // quotes become 200,006 characters, and the odd length leaves three bytes after the last full
  // group of eight.
  long_texts.name = std::string(std::size_t{1} << 20, 'n');
  long_texts.uri = std::string(100'003, '"');
  records.push_back(long_texts);
  auto many_pairs = example_record();
  for (std::size_t i = 0; i < 1000; ++i) {
    // Lengths run from 0 to 16, from an empty text to two full groups of eight.
    many_pairs.additional_metadata.emplace_back(std::to_string(i), std::string(i % 17, 'x'));
  }
  records.push_back(many_pairs);

  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(direct_text(records[i]), json_text(records[i])) << "record " << i;
  }
}

// Records of random texts, biased towards the bytes that need escapes, and random members.
TEST(LedgerTokenMetadataJson, DirectTextOfRandomRecords) {
  // The fixed seed repeats the same records on each run of a build, so a reported record number
  // can be found again.
  std::mt19937_64 rng(20270103);
  // The NUL is added separately because a literal converted to std::string ends at its first NUL.
  const std::string alphabet = std::string("aZ9 /\"\\\b\f\n\r\t\x01\x1f\x7f\x80\xc3\xa9\xff") + '\0';
  const auto text = [&] {
    // About one text in four may reach 199 bytes; the others stay under 24, where short and empty
    // texts are frequent.
    std::string t(rng() % 4 == 0 ? rng() % 200 : rng() % 24, ' ');
    for (auto& c : t) c = rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>('a' + rng() % 26);
    return t;
  };
  const auto authority = [&]() -> std::optional<std::string> {
    if (rng() % 3 == 0) return std::nullopt;
    return text();
  };
  for (int i = 0; i < 5000; ++i) {
    TokenMetadata record{.name = text(),
                         .mint = text(),
                         .symbol = text(),
                         .uri = text(),
                         .decimals = static_cast<std::uint8_t>(rng()),
                         .mint_authority = authority(),
                         .freeze_authority = authority(),
                         .supply = text(),
                         .origin_chain_id = static_cast<std::uint32_t>(rng() >> (rng() % 33)),
                         .origin_chain_mint = text(),
                         .additional_metadata = {}};
    // Zero to five pairs; the count is drawn once, before the texts use the generator.
    for (std::uint64_t p = rng() % 6; p > 0; --p) record.additional_metadata.emplace_back(text(), text());
    ASSERT_EQ(direct_text(record), json_text(record)) << "record " << i;
  }
}

}  // namespace
}  // namespace ds::ledger
