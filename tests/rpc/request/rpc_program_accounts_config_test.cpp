// The JSON form of the program-accounts query configuration.
#include "rpc/request/rpc_program_accounts_config.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace ds::rpc {
namespace {

std::string config_text(const RpcProgramAccountsConfig& config) { return boost::json::serialize(to_json(config)); }

TEST(RpcProgramAccountsConfigTest, JsonForms) {
  RpcProgramAccountsConfig filters;
  filters.filters =
      std::vector<RpcFilterType>{DataSizeFilter{165}, Memcmp{0, {MemcmpEncodedBytes::Kind::Base58, "3Mc6vR", {}}},
                                 Memcmp{4, {MemcmpEncodedBytes::Kind::Bytes, "", {1, 2}}}, TokenAccountStateFilter{}};
  RpcProgramAccountsConfig backfill;  // what the run asks for
  backfill.account_config.encoding = UiAccountEncoding::Base64;
  backfill.account_config.commitment = CommitmentConfig::confirmed();
  backfill.account_config.min_context_slot = 0;
  RpcProgramAccountsConfig everything;
  everything.account_config.data_slice = UiDataSliceConfig{8, 32};
  everything.account_config.encoding = UiAccountEncoding::Base64Zstd;
  everything.with_context = true;
  everything.sort_results = false;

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

}  // namespace
}  // namespace ds::rpc
