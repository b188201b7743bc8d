/*
 * Turns each account's bytes into one spill record (a skip, a row or a failure) and adds it to the
 * matching count. decide() wraps decide_kept(), which decodes into a shared record and writes the
 * JSON into a shared buffer, and then gives that memory back after a large account. A mark taken
 * before a fetch attempt lets rewind() take its accounts out of file and counts together.
 */
#include "backfill/pipeline/account_decider.hpp"

#include <exception>
#include <string_view>

namespace ds::backfill::pipeline {
namespace {

// Accounts up to this size leave their texts' memory to the next account.
constexpr std::size_t kKeptBytes = std::size_t{64} << 10;

}  // namespace

AccountDecider::AccountDecider(const MetadataDecoder& decode_metadata, const VersionReader& read_version,
                               SpillWriter& spill, DecidedCounts& counts)
    : decode_metadata_(decode_metadata), read_version_(read_version), spill_(spill), counts_(counts) {}

Result<void> AccountDecider::decide(const chain::Pubkey& address, std::span<const std::uint8_t> data) {
  auto decided = decide_kept(address, data);
  // What a large account left in the record and the buffer is not kept for the ones after it.
  if (data.size() > kKeptBytes) {
    record_ = ledger::TokenMetadata();
    document_.reset();
    document_capacity_ = 0;
  }
  return decided;
}

Result<void> AccountDecider::decide_kept(const chain::Pubkey& address, std::span<const std::uint8_t> data) {
  if (!decode_metadata_(data, address, record_)) {
    counts_.add_skipped();
    return spill_.append_skipped();
  }
  const std::size_t bound = ledger::json_text_bound(record_);
  if (bound > document_capacity_) {
    // The old buffer is freed before the larger one is allocated, so both never take memory at
    // once. With the capacity at 0, a failed allocation costs this account only: the next one
    // allocates afresh.
    document_.reset();
    document_capacity_ = 0;
    try {
      document_ = std::make_unique_for_overwrite<char[]>(bound);
      document_capacity_ = bound;
    } catch (const std::exception& e) {
      counts_.add_failed();
      return spill_.append_failure(Error(e.what()).context("failed to convert token metadata to json value").message());
    }
  }
  const std::string_view document(document_.get(), ledger::write_json_text(record_, document_.get()));
  const auto version = read_version_(data);
  counts_.add_mint();
  return spill_.append_row(address, version ? static_cast<std::int16_t>(*version) : std::int16_t{0}, data, document);
}

Result<void> AccountDecider::rewind(const Mark& mark) {
  // The file goes first: when it cannot be rewound, the counts stay untouched and the error is
  // passed on.
  if (auto rewound = spill_.rewind(mark.spill); !rewound) return rewound;
  counts_.reset_to(mark.counts);
  return {};
}

}  // namespace ds::backfill::pipeline
