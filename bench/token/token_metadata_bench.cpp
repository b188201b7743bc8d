// Per-account CPU cost of the decoding road: mint + metadata decode, JSON value, compact text.
// Figures are accounts per second (items/s); the parts are measured alone beside the whole. The
// road the run takes (a reused record, the text written directly) is measured beside the one that
// builds a fresh record and a JSON value for each account.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include "chain/pubkey.hpp"
#include "token/mint_bytes.hpp"
#include "token/token_metadata.hpp"

namespace {

using namespace ds::token::testing;

// A typical mint: both authorities, a 64-bit supply, name/symbol/URI of a few dozen bytes, and four
// metadata pairs (the origin chain, the origin mint and two more).
Bytes typical_mint() {
  BaseState base;
  base.mint_authority = key_of(0x5A);
  base.freeze_authority_tag = 1;
  base.freeze_authority = key_of(0xA5);
  base.decimals = 8;
  base.supply(1'234'567'890'123'456'789ULL);
  MetadataRecord record;
  record.name = "Wrapped Ether (Portal Bridge)";
  record.symbol = "WETHpo";
  record.uri = "https://metadata.example.org/tokens/weth-portal.json";
  record.pairs = {{"derived_from", "2"},
                  {"2", "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"},
                  {"bridge", "portal"},
                  {"origin_decimals", "18"}};
  return metadata_account(record, base);
}

const ds::chain::Pubkey kAddress(key_of(0x3C));

// The decoder's share of one account: decode, JSON value, compact text.
void BM_DecodeAndJsonText(benchmark::State& state) {
  const Bytes account = typical_mint();
  const auto address = kAddress.to_base58();
  for (auto _ : state) {
    auto record = ds::token::try_deserialize_token_metadata(account, address.view());
    auto value = ds::ledger::to_json(*record);
    auto text = boost::json::serialize(*value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndJsonText);

// The same with the account address turned into text first, as the run does for every account.
void BM_AddressDecodeAndJsonText(benchmark::State& state) {
  const Bytes account = typical_mint();
  for (auto _ : state) {
    const auto address = kAddress.to_base58();
    auto record = ds::token::try_deserialize_token_metadata(account, address.view());
    auto value = ds::ledger::to_json(*record);
    auto text = boost::json::serialize(*value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressDecodeAndJsonText);

// What the decider does with a mint: decode into the record it keeps, write the document into the
// buffer it keeps.
void BM_DecodeIntoAndWriteText(benchmark::State& state) {
  const Bytes account = typical_mint();
  ds::ledger::TokenMetadata record;
  std::vector<char> buffer;
  for (auto _ : state) {
    auto decoded = ds::token::try_deserialize_token_metadata_into(account, kAddress, record);
    const std::size_t bound = ds::ledger::json_text_bound(record);
    if (buffer.size() < bound) buffer.resize(bound);
    const std::size_t length = ds::ledger::write_json_text(record, buffer.data());
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeIntoAndWriteText);

void BM_DecodeInto(benchmark::State& state) {
  const Bytes account = typical_mint();
  ds::ledger::TokenMetadata record;
  for (auto _ : state) {
    auto decoded = ds::token::try_deserialize_token_metadata_into(account, kAddress, record);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(record.name.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeInto);

// The compact text written directly, beside BM_ToJsonValue + BM_SerializeJson.
void BM_WriteJsonText(benchmark::State& state) {
  const auto record = ds::token::try_deserialize_token_metadata(typical_mint(), kAddress.to_base58().view());
  std::vector<char> buffer(ds::ledger::json_text_bound(*record));
  for (auto _ : state) {
    const std::size_t length = ds::ledger::write_json_text(*record, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteJsonText);

void BM_Decode(benchmark::State& state) {
  const Bytes account = typical_mint();
  const auto address = kAddress.to_base58();
  for (auto _ : state) {
    auto record = ds::token::try_deserialize_token_metadata(account, address.view());
    benchmark::DoNotOptimize(record->name.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

void BM_ToJsonValue(benchmark::State& state) {
  const auto record = ds::token::try_deserialize_token_metadata(typical_mint(), kAddress.to_base58().view());
  for (auto _ : state) {
    auto value = ds::ledger::to_json(*record);
    benchmark::DoNotOptimize(&*value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToJsonValue);

void BM_SerializeJson(benchmark::State& state) {
  const auto record = ds::token::try_deserialize_token_metadata(typical_mint(), kAddress.to_base58().view());
  const auto value = ds::ledger::to_json(*record);
  for (auto _ : state) {
    auto text = boost::json::serialize(*value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeJson);

// One key to base58 text: the decode does this for each authority, the run for the address.
void BM_Base58Key(benchmark::State& state) {
  for (auto _ : state) {
    auto text = kAddress.to_base58();
    benchmark::DoNotOptimize(&text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Base58Key);

// A non-mint account of the program is refused at the framing check.
void BM_RejectNonMint(benchmark::State& state) {
  const Bytes account = resized(typical_mint(), 165);
  for (auto _ : state) {
    auto record = ds::token::try_deserialize_token_metadata(account, "x");
    benchmark::DoNotOptimize(&record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectNonMint);

// The same as the decider meets it: into the record it keeps.
void BM_RejectNonMintInto(benchmark::State& state) {
  const Bytes account = resized(typical_mint(), 165);
  ds::ledger::TokenMetadata record;
  for (auto _ : state) {
    auto decoded = ds::token::try_deserialize_token_metadata_into(account, kAddress, record);
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RejectNonMintInto);

}  // namespace
