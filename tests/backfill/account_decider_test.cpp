// The decider with the real decoder, over generated accounts: every mint's row carries the document
// that the ledger record's JSON value serialises to, whatever came before it in the same record.
#include "backfill/pipeline/account_decider.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "node_double/mint_generator.hpp"
#include "token/header_version.hpp"
#include "token/token_metadata.hpp"

namespace ds::backfill::pipeline {
namespace {

using tools::AccountKind;
using tools::GeneratedAccount;
using tools::GeneratorConfig;

std::string serialised_document(const ledger::TokenMetadata& record) {
  const auto value = ledger::to_json(record);
  EXPECT_TRUE(value);
  return value ? boost::json::serialize(*value) : std::string();
}

// Accounts of several sizes in turn (minimal mints, usual ones, long ones, one past what the decider
// keeps between accounts), with token accounts and every kind of broken mint among them, so each
// account is decoded into a record that held a different one just before.
std::vector<GeneratedAccount> mixed_accounts() {
  std::vector<GeneratorConfig> configs;
  for (const std::size_t size : {std::size_t{300}, std::size_t{600}, std::size_t{2000}, std::size_t{100'000}}) {
    configs.push_back(GeneratorConfig{
        .accounts = 1500, .non_mint_share = 0.1, .malformed_share = 0.15, .seed = 7 + size, .data_size = size});
  }
  std::vector<GeneratedAccount> accounts;
  for (std::uint64_t i = 0; i < 1500; ++i) {
    for (const auto& config : configs) {
      // The long ones only now and then: each is 100 kB.
      if (config.data_size > 10'000 && i % 100 != 0) continue;
      accounts.push_back(tools::generate_account(config, i));
    }
  }
  return accounts;
}

TEST(AccountDecider, EveryMintsRowHoldsItsSerialisedRecord) {
  const auto accounts = mixed_accounts();
  auto spill = SpillWriter::create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(spill.has_value()) << spill.error().report();
  const MetadataDecoder decode = token::try_deserialize_token_metadata_into;
  const VersionReader read_version = token::extract_version_from_bytes;
  RunProgress progress;
  AccountDecider decider(decode, read_version, *spill, progress.decided);
  std::uint64_t mints = 0;
  for (const auto& account : accounts) {
    ASSERT_TRUE(decider.decide(account.address, account.data));
    mints += account.kind == AccountKind::Mint ? 1 : 0;
  }
  EXPECT_EQ(decider.accounts(), accounts.size());
  EXPECT_EQ(decider.mints(), mints);
  EXPECT_EQ(decider.skipped(), accounts.size() - mints);
  EXPECT_EQ(decider.failed(), 0u);
  EXPECT_EQ(progress.decided.accounts(), accounts.size());
  EXPECT_EQ(progress.decided.mints(), mints);
  ASSERT_GT(mints, 3000u);

  auto reader = std::move(*spill).finish();
  ASSERT_TRUE(reader.has_value()) << reader.error().report();
  std::uint32_t skipped_ahead = 0;  // of the current run of skipped accounts, those not yet matched
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const auto& account = accounts[i];
    SCOPED_TRACE("account " + std::to_string(i) + ", " + std::string(tools::to_string(account.kind)) + ", " +
                 std::to_string(account.data.size()) + " bytes");
    if (skipped_ahead > 0) {
      ASSERT_NE(account.kind, AccountKind::Mint);
      --skipped_ahead;
      continue;
    }
    auto record = reader->next();
    ASSERT_TRUE(record.has_value()) << record.error().report();
    ASSERT_TRUE(record->has_value());
    if (account.kind != AccountKind::Mint) {
      ASSERT_EQ((*record)->kind, SpillRecord::Kind::Skipped);
      skipped_ahead = (*record)->skipped - 1;
      continue;
    }
    ASSERT_EQ((*record)->kind, SpillRecord::Kind::Row);
    EXPECT_EQ((*record)->address, account.address);
    EXPECT_EQ((*record)->version, account.data[2]);
    EXPECT_TRUE(std::equal((*record)->bytes.begin(), (*record)->bytes.end(), account.data.begin(), account.data.end()));
    ASSERT_EQ((*record)->document, serialised_document(*account.expected));
  }
  EXPECT_EQ(skipped_ahead, 0u);
  auto end = reader->next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace ds::backfill::pipeline
