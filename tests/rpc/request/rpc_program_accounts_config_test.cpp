// The JSON form of the program-accounts query configuration.
#include "rpc/request/rpc_program_accounts_config.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace ds::rpc {
namespace {

// Comparing the serialized text fixes the order of members and whether an unset one is written as
// null or left out, which comparing values would not show in full.
std::string config_text(const RpcProgramAccountsConfig& config) { return boost::json::serialize(to_json(config)); }

TEST(RpcProgramAccountsConfigTest, JsonForms) {
  RpcProgramAccountsConfig filters;
  // `Memcmp` has room for both text and raw bytes, and the kind decides which is written: Base58
  // gives the string "3Mc6vR", Bytes gives the array [1,2]. The unused one stays empty. The token
  // state filter has no data and becomes a bare string, not an object.
  filters.filters =
      std::vector<RpcFilterType>{DataSizeFilter{165}, Memcmp{0, {MemcmpEncodedBytes::Kind::Base58, "3Mc6vR", {}}},
                                 Memcmp{4, {MemcmpEncodedBytes::Kind::Bytes, "", {1, 2}}}, TokenAccountStateFilter{}};
  RpcProgramAccountsConfig backfill;  // what the run asks for
  backfill.account_config.encoding = UiAccountEncoding::Base64;
  backfill.account_config.commitment = CommitmentConfig::confirmed();
  // Zero is a set value and must come out as 0, unlike an unset slot, which is null.
  backfill.account_config.min_context_slot = 0;
  RpcProgramAccountsConfig everything;
  everything.account_config.data_slice = UiDataSliceConfig{8, 32};
  everything.account_config.encoding = UiAccountEncoding::Base64Zstd;
  everything.with_context = true;
  // An explicit `false` likewise has to differ from unset, which is written as null.
  everything.sort_results = false;

  // Unset members are written as null with one exception: `commitment` is left out altogether.
  // When set, it stands between `dataSlice` and `minContextSlot`.
  const std::pair<RpcProgramAccountsConfig, std::string> cases[] = {
      {RpcProgramAccountsConfig{},
       R"({"filters":null,"encoding":null,"dataSlice":null,"minContextSlot":null,"withContext":null,"sortResults":null})"},
      {backfill,
       R"({"filters":null,"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":0,"withContext":null,"sortResults":null})"},
      {filters,
       R"({"filters":[{"dataSize":165},{"memcmp":{"offset":0,"encoding":"base58","bytes":"3Mc6vR"}},{"memcmp":{"offset":4,"encoding":"bytes","bytes":[1,2]}},"tokenAccountState"],"encoding":null,"dataSlice":null,"minContextSlot":null,"withContext":null,"sortResults":null})"},
      {everything,
       R"({"filters":null,"encoding":"base64+zstd","dataSlice":{"offset":8,"length":32},"minContextSlot":null,"withContext":true,"sortResults":false})"},
  };
  for (const auto& [config, text] : cases) EXPECT_EQ(config_text(config), text);
}

TEST(RpcProgramAccountsConfigTest, PagedJsonFormsFollowTheSameMembers) {
  // The paged form writes the members of the plain form first and then `limit`, which is 1000
  // unless set. `paginationKey` and `changedSinceSlot` are left out when unset, not written as
  // null.
  RpcProgramAccountsV2Config first;  // what the run asks for its first page
  first.config.account_config.encoding = UiAccountEncoding::Base64;
  first.config.account_config.commitment = CommitmentConfig::confirmed();
  first.config.with_context = true;
  first.limit = 10'000;
  // Copied from `first`, so encoding, commitment and context stay the same and just the paging
  // members differ.
  RpcProgramAccountsV2Config later = first;
  later.limit = 1;
  later.pagination_key = "c2xvdDo0Mg==";
  // Zero must appear in the text, since leaving it out would mean that no slot was given.
  later.changed_since_slot = 0;
  RpcProgramAccountsV2Config odd_cursor;  // a cursor is the node's text, written back as a JSON string
  odd_cursor.pagination_key = std::string("a\"\\\n\x01\xc3\xa9", 7);
  // The largest unsigned 64-bit value, which must be written digit for digit and not rounded
  // through a double.
  odd_cursor.changed_since_slot = 18'446'744'073'709'551'615ull;

  const std::pair<RpcProgramAccountsV2Config, std::string> cases[] = {
      {RpcProgramAccountsV2Config{},
       R"({"filters":null,"encoding":null,"dataSlice":null,"minContextSlot":null,"withContext":null,"sortResults":null,"limit":1000})"},
      {first,
       R"({"filters":null,"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":null,"withContext":true,"sortResults":null,"limit":10000})"},
      {later,
       R"({"filters":null,"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":null,"withContext":true,"sortResults":null,"limit":1,"paginationKey":"c2xvdDo0Mg==","changedSinceSlot":0})"},
      {odd_cursor,
       R"({"filters":null,"encoding":null,"dataSlice":null,"minContextSlot":null,"withContext":null,"sortResults":null,"limit":1000,"paginationKey":"a\"\\\n\u0001é","changedSinceSlot":18446744073709551615})"},
  };
  for (const auto& [config, text] : cases) EXPECT_EQ(boost::json::serialize(to_json(config)), text);
}

}  // namespace
}  // namespace ds::rpc
