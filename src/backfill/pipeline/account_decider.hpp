#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "backfill/pipeline/run_progress.hpp"
#include "backfill/pipeline/spill_file.hpp"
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
/// failure; all go to the spill file in reply order, and are counted in `counts` (which a status
/// line shows meanwhile). Used by one thread at a time.
class AccountDecider {
 public:
  AccountDecider(const MetadataDecoder& decode_metadata, const VersionReader& read_version, SpillWriter& spill,
                 DecidedCounts& counts);

  /// Fails when the spill file cannot take the account (then every later call fails too).
  Result<void> decide(const chain::Pubkey& address, std::span<const std::uint8_t> data);

  /// What has been decided so far, for rewind().
  struct Mark {
    SpillWriter::Mark spill;
    DecidedCounts::Values counts;
  };
  [[nodiscard]] Mark mark() const noexcept { return {spill_.mark(), counts_.values()}; }
  /// Forgets every account decided after `mark` (those of a fetch attempt that failed): its
  /// records leave the spill file and its counts the totals.
  Result<void> rewind(const Mark& mark);

  [[nodiscard]] const DecidedCounts& counts() const noexcept { return counts_; }
  [[nodiscard]] std::uint64_t accounts() const noexcept { return counts_.accounts(); }
  [[nodiscard]] std::uint64_t mints() const noexcept { return counts_.mints(); }
  [[nodiscard]] std::uint64_t skipped() const noexcept { return counts_.skipped(); }
  [[nodiscard]] std::uint64_t failed() const noexcept { return counts_.failed(); }

 private:
  Result<void> decide_kept(const chain::Pubkey& address, std::span<const std::uint8_t> data);

  const MetadataDecoder& decode_metadata_;
  const VersionReader& read_version_;
  SpillWriter& spill_;
  DecidedCounts& counts_;
  // Every account is decoded into the same record and its document written into the same
  // buffer, so that a mint costs no allocation once they have held one of its size. The buffer is
  // left uninitialised: only what a document takes of it is ever touched.
  ledger::TokenMetadata record_;
  std::unique_ptr<char[]> document_;
  std::size_t document_capacity_ = 0;
};

}  // namespace ds::backfill::pipeline
