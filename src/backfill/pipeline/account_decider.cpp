#include "backfill/pipeline/account_decider.hpp"

#include <exception>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

namespace ds::backfill::pipeline {

AccountDecider::AccountDecider(const MetadataDecoder& decode_metadata, const VersionReader& read_version,
                               SpillWriter& spill, RunProgress* progress)
    : decode_metadata_(decode_metadata), read_version_(read_version), spill_(spill), progress_(progress) {}

Result<void> AccountDecider::decide(const chain::Pubkey& address, std::span<const std::uint8_t> data) {
  ++accounts_;
  if (progress_ != nullptr) progress_->accounts_received.fetch_add(1, std::memory_order_relaxed);
  const auto text = address.to_base58();
  auto record = decode_metadata_(data, text.view());
  if (!record) {
    ++skipped_;
    return spill_.append_skipped();
  }
  boost::json::monotonic_resource document_memory(document_buffer_.data(), document_buffer_.size());
  auto document = ledger::to_json(*record, &document_memory);
  if (!document) {
    ++failed_;
    return spill_.append_failure(
        std::move(document.error()).context("failed to convert token metadata to json value").message());
  }
  std::string json;
  try {
    json = boost::json::serialize(*document);
  } catch (const std::exception& e) {
    ++failed_;
    return spill_.append_failure(Error(e.what()).context("failed to serialize token metadata json").message());
  }
  const auto version = read_version_(data);
  ++mints_;
  if (progress_ != nullptr) progress_->mints_found.fetch_add(1, std::memory_order_relaxed);
  return spill_.append_row(address, version ? static_cast<std::int16_t>(*version) : std::int16_t{0}, data, json);
}

Result<void> AccountDecider::rewind(const Mark& mark) {
  if (auto rewound = spill_.rewind(mark.spill); !rewound) return rewound;
  if (progress_ != nullptr) {
    progress_->accounts_received.fetch_sub(accounts_ - mark.accounts, std::memory_order_relaxed);
    progress_->mints_found.fetch_sub(mints_ - mark.mints, std::memory_order_relaxed);
  }
  accounts_ = mark.accounts;
  mints_ = mark.mints;
  skipped_ = mark.skipped;
  failed_ = mark.failed;
  return {};
}

}  // namespace ds::backfill::pipeline
