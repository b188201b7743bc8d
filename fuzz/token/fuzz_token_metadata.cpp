// Feeds arbitrary bytes to the metadata decoder and, when it yields a record, through the JSON value
// and its compact text, which must parse back to the same value. The text written directly must be
// that serialised text byte for byte, within the bound it announces (its buffer is exactly that
// long, so ASan sees a byte written past it), and decoding into one record kept from input to
// input, as the run does, must give what a fresh decode gives.
//
// The first input byte picks how the rest is used: odd, as the complete account data; even, as the
// metadata record behind a well-formed mint state (base state, padding, account type, 72-byte
// prefix), so mutations reach the record reader instead of dying in the mint framing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "token/token_metadata.hpp"

namespace {

constexpr std::size_t kRecordOffset = 214 + 72;

std::vector<std::uint8_t> framed_record(std::span<const std::uint8_t> record) {
  std::vector<std::uint8_t> account(kRecordOffset + record.size(), 0);
  account[0] = 1;    // mint authority present, its key all zero
  account[36] = 42;  // supply
  account[68] = 6;   // decimals
  account[69] = 1;   // initialised
  account[213] = 1;  // account type: mint
  if (!record.empty()) std::copy(record.begin(), record.end(), account.begin() + kRecordOffset);
  return account;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> framed;
  std::span<const std::uint8_t> account = rest;
  if ((data[0] & 1) == 0) {
    framed = framed_record(rest);
    account = framed;
  }

  static ds::ledger::TokenMetadata reused;
  const auto into = ds::token::try_deserialize_token_metadata_into(account, ds::chain::Pubkey(), reused);
  const auto record = ds::token::try_deserialize_token_metadata(account, "11111111111111111111111111111111");
  if (into.has_value() != record.has_value()) __builtin_trap();
  if (!record) {
    if (into.error().message() != record.error().message()) __builtin_trap();
    return 0;
  }
  if (!(reused == *record)) __builtin_trap();
  const auto value = ds::ledger::to_json(*record);
  if (!value) __builtin_trap();
  const auto text = boost::json::serialize(*value);
  boost::system::error_code ec;
  const auto reparsed = boost::json::parse(text, ec);
  if (ec || reparsed != *value) __builtin_trap();

  const std::size_t bound = ds::ledger::json_text_bound(*record);
  const auto buffer = std::make_unique<char[]>(bound);
  const std::size_t length = ds::ledger::write_json_text(*record, buffer.get());
  if (length > bound || std::string_view(buffer.get(), length) != text) __builtin_trap();
  std::string appended;
  if (!ds::ledger::append_json_text(*record, appended) || appended != text) __builtin_trap();
  return 0;
}
