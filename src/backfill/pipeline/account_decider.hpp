#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "backfill/pipeline/spill_file.hpp"
#include "backfill/pipeline/write_context.hpp"
#include "chain/pubkey.hpp"
#include "common/error.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::backfill::pipeline {

/// The ledger record of an account, written into `record` (the same one for every account, so its
/// texts can keep their memory); any error means the account is skipped silently.
using MetadataDecoder = std::function<Result<void>(std::span<const std::uint8_t> data, const chain::Pubkey& address,
                                                   ledger::TokenMetadata& record)>;
/// The account-header version; on error the row gets 0.
using VersionReader = std::function<Result<std::uint8_t>(std::span<const std::uint8_t> data)>;

/// Decides each account as the reply is read: a skipped account leaves only its count, a mint its
/// row (address, version, data bytes, document), an account whose document cannot be built its
/// failure; all go to the spill file in reply order. Runs on the thread that reads the reply; the
/// counts in `progress` are what the status line shows meanwhile.
class AccountDecider {
 public:
  AccountDecider(const MetadataDecoder& decode_metadata, const VersionReader& read_version, SpillWriter& spill,
                 RunProgress* progress);

  /// Fails when the spill file cannot take the account (then every later call fails too).
  Result<void> decide(const chain::Pubkey& address, std::span<const std::uint8_t> data);

  /// What has been decided so far, for rewind().
  struct Mark {
    SpillWriter::Mark spill;
    std::uint64_t accounts = 0, mints = 0, skipped = 0, failed = 0;
  };
  [[nodiscard]] Mark mark() const noexcept { return {spill_.mark(), accounts_, mints_, skipped_, failed_}; }
  /// Forgets every account decided after `mark` (those of a fetch attempt that failed): its
  /// records leave the spill file and its counts the totals and `progress`.
  Result<void> rewind(const Mark& mark);

  [[nodiscard]] std::uint64_t accounts() const noexcept { return accounts_; }
  [[nodiscard]] std::uint64_t mints() const noexcept { return mints_; }
  [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_; }
  [[nodiscard]] std::uint64_t failed() const noexcept { return failed_; }

 private:
  Result<void> decide_kept(const chain::Pubkey& address, std::span<const std::uint8_t> data);

  const MetadataDecoder& decode_metadata_;
  const VersionReader& read_version_;
  SpillWriter& spill_;
  RunProgress* progress_;
  // Every account is decoded into the same record and its document written into the same
  // buffer, so that a mint costs no allocation once they have held one of its size. The buffer is
  // left uninitialised: only what a document takes of it is ever touched.
  ledger::TokenMetadata record_;
  std::unique_ptr<char[]> document_;
  std::size_t document_capacity_ = 0;
  std::uint64_t accounts_ = 0, mints_ = 0, skipped_ = 0, failed_ = 0;
};

}  // namespace ds::backfill::pipeline
