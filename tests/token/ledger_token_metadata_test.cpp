/*
 * Pins the JSON form of a token metadata record: key order, nulls, number ranges, string escapes
 * and where the value's memory comes from. The tests start from one example record, change the
 * fields under study and compare the serialized text, so a change in the output's spelling or
 * order fails here even if the JSON means the same.
 */
#include "token/ledger_token_metadata.hpp"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

namespace ds::ledger {
namespace {

// A failed conversion is reported and gives empty text, so the caller's comparison fails as well
// instead of dereferencing an error.
std::string json_text(const TokenMetadata& record) {
  const auto value = to_json(record);
  EXPECT_TRUE(value);
  return value ? boost::json::serialize(*value) : std::string();
}

// Holds one authority that is present and one that is absent, and an empty URI, so the full-text
// test covers these cases at once.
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
  unsigned char buffer[4096];
  // Declared before the value, because the value lives in this memory and must be destroyed first.
  boost::json::monotonic_resource scratch(buffer, sizeof buffer);
  const boost::json::storage_ptr storage(&scratch);
  const auto value = to_json(example_record(), storage);
  ASSERT_TRUE(value);
  // The expected text is built with default storage, so this shows that the choice of storage
  // leaves the output alone.
  EXPECT_EQ(boost::json::serialize(*value), json_text(example_record()));
  const auto& object = value->as_object();
  EXPECT_EQ(object.storage().get(), storage.get());
  for (const char* key : {"name", "mintAuthority", "supply", "additionalMetadata"}) {
    EXPECT_EQ(object.at(key).storage().get(), storage.get()) << key;
  }
  // Goes down to a string inside a pair inside the list, since a nested value built without the
  // storage would not show at the top level.
  const auto& pair = object.at("additionalMetadata").as_array().at(0).as_array();
  EXPECT_EQ(pair.storage().get(), storage.get());
  EXPECT_EQ(pair.at(1).storage().get(), storage.get());
}

TEST(LedgerTokenMetadataJson, AbsentAuthoritiesAreNullNotLeftOut) {
  auto record = example_record();
  record.mint_authority.reset();
  const auto text = json_text(record);
  // Looking for both keys side by side also proves that their order holds when both are null.
  EXPECT_NE(text.find(R"("mintAuthority":null,"freezeAuthority":null,)"), std::string::npos) << text;
}

TEST(LedgerTokenMetadataJson, WideNumbersAndEmptyList) {
  auto record = example_record();
  record.decimals = 255;
  // The largest unsigned 32-bit value, 2^32 - 1; it would come out as -1 through a signed 32-bit
  // type.
  record.origin_chain_id = 4294967295;
  // This is 2^255, far beyond a 64-bit integer, so the supply has to stay a decimal string
  // throughout.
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
  // The string with a NUL gives its length, 3 + 1 + 4 = 8, because a plain literal would end at
  // the NUL. The last two rows must pass through unchanged: slash, DEL and multi-byte UTF-8 are
  // not escaped.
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
    // The text before the name, {"name":", is 9 characters and the closing quote and comma are 2.
    // For say \"hi\", 10 characters once escaped, the first 21 are compared, so extra output after
    // the name would be noticed.
    EXPECT_EQ(text.substr(0, 9 + c.written.size() + 2), "{\"name\":\"" + c.written + "\",") << c.written;
  }
}

}  // namespace
}  // namespace ds::ledger
