/*
 * Checks how token metadata is decoded from mint account bytes: which accounts are rejected and
 * with what message, what a decoded record holds, its JSON text, and how much memory the decode
 * takes. Accounts come from the builders in mint_bytes.hpp, which give a well-formed account by
 * default; the tests then cut, patch or re-encode it. Two entry points are held against each
 * other: one returns a fresh record and takes the address as text, the other fills a record owned
 * by the caller and takes the address as a key. Failures are told apart by their message text, so
 * a changed wording breaks these tests.
 */
#include "token/token_metadata.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "token/allocation_probe.hpp"
#include "token/mint_bytes.hpp"

namespace ds::token {
namespace {

using namespace ds::token::testing;

constexpr const char* kMint = "MintAddress1111111111111111111111111111111";

// Flattens success and failure into one string, so a table row needs a single expected value:
// either the bare error message or, for example, "ok 5 'm'". The quotes keep an empty origin mint
// visible as "ok 2 ''". Only the chain id and origin mint are shown; the other fields are compared
// elsewhere.
std::string outcome(const Bytes& account) {
  const auto result = try_deserialize_token_metadata(account, kMint);
  if (!result) return result.error().message();
  return "ok " + std::to_string(result->origin_chain_id) + " '" + result->origin_chain_mint + "'";
}

// A record encoded field by field, for lengths and counts that do not match the content.
Bytes raw_record(std::initializer_list<std::uint32_t> words, std::string_view tail = {}) {
  // Takes the place of the record's two 32-byte keys, so the first word lands where the name
  // length is read.
  const Bytes keys(64, 0x55);
  // The size has to equal what is written below: Filler never grows its buffer, and a larger size
  // would leave zero bytes behind the tail that change what the row tests.
  Filler filler(keys.size() + 4 * words.size() + tail.size());
  filler.bytes(keys);
  // The words follow each other with no text in between. Thus {0, 0, 0, n} reads as an empty name,
  // symbol and URI and then a pair count of n, while {6} with the tail "Token" declares a six-byte
  // name with five bytes left.
  for (auto word : words) filler.u32(word);
  return filler.bytes(tail).done();
}

// Goes through MetadataRecord, so the lengths and the pair count match the content even when a
// text is not valid UTF-8. A rejected row then fails on the text itself and not on the framing,
// which is what raw_record is for.
Bytes record_with(std::string name, std::string symbol, std::string uri, Pairs pairs) {
  MetadataRecord record;
  record.name = std::move(name);
  record.symbol = std::move(symbol);
  record.uri = std::move(uri);
  record.pairs = std::move(pairs);
  return record.bytes();
}

// One row of the outcome table; `name` is printed when an expectation fails, and `expected` is
// compared with the string from outcome().
struct MetadataCase {
  const char* name;
  Bytes account;
  std::string expected;
};

// Runs each account through both entry points, so a row checks the fixed expected string and also
// that the reusing decoder agrees with the fresh one.
TEST(TryDeserializeTokenMetadata, OutcomeTable) {
  const Bytes good = metadata_account();
  const Bytes good_record = MetadataRecord{}.bytes();
  // An overlong two-byte form of U+0000, which UTF-8 forbids. Its declared length of 2 is correct,
  // so the length checks have nothing to object to.
  const Bytes bad_utf8 = {0xC0, 0x80};
  const std::string bad(bad_utf8.begin(), bad_utf8.end());

  // The expected message tells which stage stops the decode: mint framing, the 72-byte prefix, the
  // record, then the two lookups. The default account has 214 + 72 + 155 = 441 bytes, so a cut to
  // 355 also damages the record, yet the mint message is expected because that stage comes first.
  // The chain key is looked up by the parsed number written in plain decimal: "007" becomes 7 and
  // finds the key "7", while "+5" looks for "5" and not for "+5".
  const MetadataCase cases[] = {
      {"a well-formed mint", good, "ok 1 'origin-mint'"},
      // Mint framing.
      {"105 bytes", resized(good, 105), "Failed to unpack mint data"},
      {"355 bytes", resized(good, 355), "Failed to unpack mint data"},
      {"uninitialised", metadata_account(MetadataRecord{}, BaseState{.is_initialized = 0}),
       "Failed to unpack mint data"},
      {"bad authority tag", patched(good, 0, {2}), "Failed to unpack mint data"},
      {"dirty padding", patched(good, 120, {1}), "Failed to unpack mint data"},
      {"account type 2", patched(good, 213, {2}), "Failed to unpack mint data"},
      // Extension area shorter than the 72-byte prefix.
      {"exactly 106 bytes", account_of_length(106), "Invalid metadata extension data"},
      {"one extension byte", account_of_length(215), "Invalid metadata extension data"},
      {"71 extension bytes", account_of_length(214 + 71), "Invalid metadata extension data"},
      {"72 extension bytes: empty record", account_of_length(214 + 72), "Failed to get metadata"},
      // Record framing.
      {"ends one byte early", resized(good, good.size() - 1), "Failed to get metadata"},
      {"one trailing byte", appended(good, {0}), "Failed to get metadata"},
      {"keys only", metadata_account(Bytes(64, 0)), "Failed to get metadata"},
      {"huge name length", metadata_account(raw_record({0xFFFFFFFF}, "Token")), "Failed to get metadata"},
      {"name length one past the end", metadata_account(raw_record({6}, "Token")), "Failed to get metadata"},
      {"huge pair count", metadata_account(raw_record({0, 0, 0, 0xFFFFFFFF}, "derived_from")),
       "Failed to get metadata"},
      {"pair count one too many", metadata_account(raw_record({0, 0, 0, 2, 1, 1}, "k1v1")), "Failed to get metadata"},
      {"huge key length inside a pair", metadata_account(raw_record({0, 0, 0, 1, 0xFFFFFFF0}, "derived_from")),
       "Failed to get metadata"},
      {"invalid UTF-8 in name", metadata_account(record_with(bad, "S", "U", {{"derived_from", "1"}, {"1", "m"}})),
       "Failed to get metadata"},
      {"invalid UTF-8 in symbol", metadata_account(record_with("N", bad, "U", {{"derived_from", "1"}, {"1", "m"}})),
       "Failed to get metadata"},
      {"invalid UTF-8 in uri", metadata_account(record_with("N", "S", bad, {{"derived_from", "1"}, {"1", "m"}})),
       "Failed to get metadata"},
      {"invalid UTF-8 in a key", metadata_with_pairs({{"derived_from", "1"}, {"1", "m"}, {bad, "x"}}),
       "Failed to get metadata"},
      {"surrogate in a value", metadata_with_pairs({{"derived_from", "1"}, {"1", "\xED\xA0\x80"}}),
       "Failed to get metadata"},
      // "derived_from" lookup.
      {"no pairs", metadata_with_pairs({}), "Missing 'derived_from' in metadata"},
      {"key is case-sensitive", metadata_with_pairs({{"Derived_From", "1"}, {"1", "m"}}),
       "Missing 'derived_from' in metadata"},
      {"key with a trailing space", metadata_with_pairs({{"derived_from ", "1"}, {"1", "m"}}),
       "Missing 'derived_from' in metadata"},
      // "derived_from" number grammar.
      {"+5", metadata_with_pairs({{"derived_from", "+5"}, {"5", "five"}}), "ok 5 'five'"},
      {"0", metadata_with_pairs({{"derived_from", "0"}, {"0", "zero"}}), "ok 0 'zero'"},
      {"000 looks up 0", metadata_with_pairs({{"derived_from", "000"}, {"0", "zero"}}), "ok 0 'zero'"},
      {"4294967295", metadata_with_pairs({{"derived_from", "4294967295"}, {"4294967295", "max"}}),
       "ok 4294967295 'max'"},
      {"leading zeros before the maximum",
       metadata_with_pairs({{"derived_from", "+0004294967295"}, {"4294967295", "m"}}), "ok 4294967295 'm'"},
      {"4294967296", metadata_with_pairs({{"derived_from", "4294967296"}}), "Invalid 'derived_from' value in metadata"},
      {"99999999999999999999", metadata_with_pairs({{"derived_from", "99999999999999999999"}}),
       "Invalid 'derived_from' value in metadata"},
      {"-1", metadata_with_pairs({{"derived_from", "-1"}}), "Invalid 'derived_from' value in metadata"},
      {"-0", metadata_with_pairs({{"derived_from", "-0"}, {"0", "m"}}), "Invalid 'derived_from' value in metadata"},
      {"leading space", metadata_with_pairs({{"derived_from", " 5"}, {"5", "m"}}),
       "Invalid 'derived_from' value in metadata"},
      {"trailing space", metadata_with_pairs({{"derived_from", "5 "}, {"5", "m"}}),
       "Invalid 'derived_from' value in metadata"},
      {"lone +", metadata_with_pairs({{"derived_from", "+"}}), "Invalid 'derived_from' value in metadata"},
      {"++5", metadata_with_pairs({{"derived_from", "++5"}, {"5", "m"}}), "Invalid 'derived_from' value in metadata"},
      {"empty", metadata_with_pairs({{"derived_from", ""}}), "Invalid 'derived_from' value in metadata"},
      {"hex", metadata_with_pairs({{"derived_from", "0x5"}}), "Invalid 'derived_from' value in metadata"},
      {"non-ASCII digit", metadata_with_pairs({{"derived_from", "\xD9\xA5"}}),
       "Invalid 'derived_from' value in metadata"},
      // Only the first "derived_from" counts, even when it fails.
      {"first derived_from invalid, second valid",
       metadata_with_pairs({{"derived_from", "x"}, {"derived_from", "5"}, {"5", "m"}}),
       "Invalid 'derived_from' value in metadata"},
      {"first derived_from valid, second invalid",
       metadata_with_pairs({{"derived_from", "5"}, {"derived_from", "x"}, {"5", "m"}}), "ok 5 'm'"},
      // Origin mint lookup.
      {"two pairs keyed 5: the first wins",
       metadata_with_pairs({{"5", "first"}, {"derived_from", "5"}, {"5", "second"}}), "ok 5 'first'"},
      {"derived_from=007 finds 7", metadata_with_pairs({{"derived_from", "007"}, {"7", "abc"}}), "ok 7 'abc'"},
      {"derived_from=7 does not find 007", metadata_with_pairs({{"derived_from", "7"}, {"007", "abc"}}),
       "Missing '7' in metadata"},
      {"derived_from=+5 does not find +5", metadata_with_pairs({{"derived_from", "+5"}, {"+5", "abc"}}),
       "Missing '5' in metadata"},
      {"no chain key", metadata_with_pairs({{"derived_from", "4294967295"}}), "Missing '4294967295' in metadata"},
      {"empty origin mint is kept", metadata_with_pairs({{"derived_from", "2"}, {"2", ""}}), "ok 2 ''"},
      {"derived_from as its own chain key", metadata_with_pairs({{"derived_from", "derived_from"}}),
       "Invalid 'derived_from' value in metadata"},
  };
  // The same accounts decoded one after the other into one record, as the run decodes them: the
  // same outcome each time, and a record equal to the one decoded afresh.
  const chain::Pubkey address(key_of(0x3C));
  // Text form of the same key, so that both entry points are given one address and whole records,
  // including `mint`, can be compared for equality.
  const std::string address_text(address.to_base58().view());
  // Declared outside the loop on purpose: it carries the texts and pairs of earlier rows,
  // including rows that failed, into the next decode. Anything not overwritten or cleared would
  // make a later comparison with the fresh record fail.
  ledger::TokenMetadata reused;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.account), c.expected) << c.name;
    const auto into = try_deserialize_token_metadata_into(c.account, address, reused);
    const auto fresh = try_deserialize_token_metadata(c.account, address_text);
    // Has to be fatal: the branches below read the value or the error of both results, which is
    // valid only when both went the same way.
    ASSERT_EQ(into.has_value(), fresh.has_value()) << c.name;
    if (fresh) {
      // The content is compared on success only; what a failed decode leaves behind in `reused` is
      // not pinned down.
      EXPECT_EQ(reused, *fresh) << c.name;
    } else {
      EXPECT_EQ(into.error().message(), fresh.error().message()) << c.name;
      EXPECT_EQ(into.error().cause_count(), 0u) << c.name;
    }
  }
}

TEST(TryDeserializeTokenMetadata, ErrorsCarryNoCause) {
  // The three accounts stop at different stages: 105 bytes fail the mint framing, 106 bytes leave
  // no extension area, and an empty pair list fails the "derived_from" lookup.
  for (const Bytes& account : {resized(metadata_account(), 105), account_of_length(106), metadata_with_pairs({})}) {
    const auto result = try_deserialize_token_metadata(account, kMint);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().cause_count(), 0u) << result.error().message();
  }
}

// The inputs differ from the builders' defaults, so a field that is skipped or mixed up with
// another shows in the comparisons.
TEST(TryDeserializeTokenMetadata, FillsEveryField) {
  BaseState base;
  base.mint_authority = key_of(0);
  // The tag decides whether an authority is present. It defaults to 1 for the mint authority but
  // to 0 for the freeze authority, so it must be set here for the key below to be reported.
  base.freeze_authority_tag = 1;
  base.freeze_authority = key_of(0xFF);
  base.decimals = 9;
  base.supply(1000);
  MetadataRecord record;
  // The quotes must come back as they are; escaping belongs to the JSON text, not to the decoded
  // record.
  record.name = "Wrapped \"Thing\"";
  // Two characters in three bytes, since the second one takes two bytes in UTF-8; the length in
  // the record counts bytes.
  record.symbol = "W\xC3\x9C";
  record.uri = "not a uri";
  // "derived_from" is not the first pair, so the lookup has to search. Of the two pairs keyed "2"
  // the first gives the origin mint, but both stay in the list.
  record.pairs = {{"color", "blue"}, {"derived_from", "2"}, {"2", "0xabc"}, {"2", "ignored"}};
  // The record's own keys differ from the address passed in; the argument wins.
  record.first_key = key_of(0x01);
  record.second_key = key_of(0x02);

  const auto result = try_deserialize_token_metadata(metadata_account(record, base), "SomeMintAddress");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->name, record.name);
  EXPECT_EQ(result->mint, "SomeMintAddress");
  EXPECT_EQ(result->symbol, record.symbol);
  EXPECT_EQ(result->uri, record.uri);
  EXPECT_EQ(result->decimals, 9);
  EXPECT_EQ(result->mint_authority, "11111111111111111111111111111111");
  EXPECT_EQ(result->freeze_authority, "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG");
  EXPECT_EQ(result->supply, "1000");
  EXPECT_EQ(result->origin_chain_id, 2u);
  EXPECT_EQ(result->origin_chain_mint, "0xabc");
  // The pair list is kept whole and in order, including the pairs already used for the chain id
  // and the origin mint.
  EXPECT_EQ(result->additional_metadata, record.pairs);
}

TEST(TryDeserializeTokenMetadata, AbsentAuthoritiesAndWideSupply) {
  struct SupplyCase {
    BaseState base;
    const char* supply;
  };
  // no_authorities() clears only the tags and leaves the key bytes in place, so an empty authority
  // must follow from the tag. The supply 2^64 sets byte 8 alone, so a decoder reading just the low
  // eight bytes would report 0; 2^255 sets the top bit of byte 31 and must not turn negative.
  const SupplyCase cases[] = {
      {BaseState{}.no_authorities().supply(0), "0"},
      {BaseState{}.no_authorities().supply_pow2(64), "18446744073709551616"},
      {BaseState{}.no_authorities().supply_pow2(255),
       "57896044618658097711785492504343953926634992332820282019728792003956564819968"},
  };
  for (const auto& c : cases) {
    const auto result = try_deserialize_token_metadata(metadata_account(MetadataRecord{}, c.base), kMint);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->mint_authority);
    EXPECT_FALSE(result->freeze_authority);
    EXPECT_EQ(result->supply, c.supply);
    EXPECT_EQ(result->name, "Token");
    EXPECT_EQ(result->mint, kMint);
  }
}

// Compares the complete text, which fixes the order of the keys as well as their form: an absent
// authority is null, the supply is a string, and the pairs are two-element arrays.
TEST(TryDeserializeTokenMetadata, JsonTextOfADecodedMint) {
  BaseState base;
  base.mint_authority = key_of(0);
  base.decimals = 6;
  base.supply(1000);
  const auto account = metadata_account(record_with("A", "B", "", {{"derived_from", "1"}, {"1", "m"}}), base);
  const auto result = try_deserialize_token_metadata(account, "11111111111111111111111111111111");
  ASSERT_TRUE(result) << result.error().message();
  const auto value = ledger::to_json(*result);
  ASSERT_TRUE(value);
  EXPECT_EQ(boost::json::serialize(*value),
            R"({"name":"A","mint":"11111111111111111111111111111111","symbol":"B","uri":"","decimals":6,)"
            R"("mintAuthority":"11111111111111111111111111111111","freezeAuthority":null,"supply":"1000",)"
            R"("originChainId":1,"originChainMint":"m","additionalMetadata":[["derived_from","1"],["1","m"]]})");
}

// Decoding into a record that has held a mint as large, and writing its text into a buffer that
// has held one as long, allocate nothing: texts, pairs, authorities and supply keep their memory.
TEST(TryDeserializeTokenMetadata, AWarmRecordTakesTheNextMintWithoutAllocating) {
  BaseState base;
  base.freeze_authority_tag = 1;
  // 2^200 has 61 decimal digits, so the supply text needs heap memory too and its reuse is part of
  // what is measured.
  base.supply_pow2(200);
  MetadataRecord record;
  record.name = "A name longer than the short-string buffer";
  record.uri = "https://example.org/a/uri/longer/than/the/short-string/buffer.json";
  record.pairs = {{"derived_from", "137"},
                  {"137", "0x855b6d37579ab1fd1560e5a0f4f927fe9dd03ba9"},
                  {"description", "a value longer than the short-string buffer"}};
  const Bytes first = metadata_account(record, base);
  // The second mint changes content but no text length in the record: one letter of the name is
  // replaced, and the new description is as long as the old one. Longer texts could outgrow the
  // memory kept from the first mint and allocate legitimately.
  record.name[0] = 'B';
  record.pairs[2].second = "A VALUE LONGER THAN THE SHORT-STRING BUFFER";
  base.mint_authority = key_of(0x77);
  const Bytes second = metadata_account(record, base);
  const chain::Pubkey address(key_of(0x3C));

  ledger::TokenMetadata reused;
  // The warm-up: this decode and the first JSON text below may allocate, so both run before
  // tracking starts.
  ASSERT_TRUE(try_deserialize_token_metadata_into(first, address, reused));
  std::string text;
  ASSERT_TRUE(ledger::append_json_text(reused, text));
  // Only the calls being measured stand between start and stop. Their results are stored and
  // asserted afterwards, because the assertions and the fresh decode used for comparison may
  // allocate themselves.
  start_allocation_tracking();
  const auto decoded = try_deserialize_token_metadata_into(second, address, reused);
  // The text is appended, so the old one has to go first; clear() empties the string but keeps its
  // capacity for the next text.
  text.clear();
  const auto written = ledger::append_json_text(reused, text);
  stop_allocation_tracking();
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(written);
  EXPECT_EQ(allocation_count(), 0u);
  EXPECT_EQ(reused, *try_deserialize_token_metadata(second, address.to_base58().view()));
  EXPECT_EQ(reused.name[0], 'B');
}

// A declared length or count is checked against the input before anything is reserved for it.
TEST(TryDeserializeTokenMetadata, DeclaredSizesBeyondTheInputReserveNothing) {
  // Each account declares more than its few remaining bytes can hold. A pair needs at least eight
  // bytes for its two lengths, so the 12 bytes of "derived_from" cannot hold even two pairs, let
  // alone 100000.
  const Bytes accounts[] = {
      metadata_account(raw_record({0x7FFFFFFF}, "Token")),
      metadata_account(raw_record({0, 0, 0, 0x7FFFFFFF}, "derived_from")),
      metadata_account(raw_record({0, 0, 0, 100000}, "derived_from")),
      metadata_account(raw_record({0, 0, 0, 1, 0x7FFFFFFF}, "derived_from")),
  };
  for (const auto& account : accounts) {
    start_allocation_tracking();
    const auto result = try_deserialize_token_metadata(account, kMint);
    stop_allocation_tracking();
    EXPECT_EQ(result.error().message(), "Failed to get metadata");
    // Small allocations are allowed, for instance for the error. Room for 100000 pairs would pass
    // this limit even at one byte per pair.
    EXPECT_LT(largest_allocation(), 1024u);
  }
}

}  // namespace
}  // namespace ds::token
