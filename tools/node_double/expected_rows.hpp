#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/c_handle.hpp"
#include "common/error.hpp"
#include "node_double/mint_generator.hpp"

namespace ds::tools {

/// How a backfill fetches the double's accounts, as far as the rows it must leave depend on it.
struct FetchPlan {
  /// Pages of this many accounts (getProgramAccountsV2); 0 for the one getProgramAccounts call.
  std::uint32_t page_size = 0;
  /// The double's NodeDoubleConfig::repeat_every_pages (pages only).
  std::uint32_t repeat_every_pages = 0;
  /// The pages' changedSinceSlot: only accounts written at or after it are fetched; 0 for all.
  std::uint64_t changed_since_slot = 0;
};

/// The state in which each generated account reaches a backfill that fetches by a plan: as first
/// generated, in its later state when a page repeats it (the row of the later state is the one
/// that must stay), or not at all when it was written before the plan's changedSinceSlot.
class FetchedStates {
 public:
  FetchedStates(const GeneratorConfig& accounts, FetchPlan plan);

  /// What becomes of `account` (a first state, with its ledger record when a mint): itself, its
  /// later state, or nullptr when the fetch does not bring it. Counted in stats(). The pointer is
  /// valid until the next call.
  [[nodiscard]] const GeneratedAccount* final_state(const GeneratedAccount& account);

  /// Counts over the states handed out so far.
  [[nodiscard]] const GenerationStats& stats() const noexcept { return stats_; }

 private:
  GeneratorConfig accounts_;
  FetchPlan plan_;
  std::vector<std::uint64_t> repeated_;
  GeneratedAccount later_;
  GenerationStats stats_;
};

/// Writes the rows a backfill of the generated accounts must leave in `public.mint_accounts`, one
/// per mint with metadata, in PostgreSQL's binary COPY form, columns (program_derived_address,
/// version, bytes, deserialized_data):
///
///   \copy t (program_derived_address, version, bytes, deserialized_data) FROM 'PATH' (FORMAT binary)
///
/// The version is the data's byte at offset 2, the document the JSON form of the generator's own
/// ledger record. Rows go out as they come, so any number of them takes bounded memory.
class ExpectedRowsWriter {
 public:
  /// Creates (or replaces) `path` and writes the header.
  [[nodiscard]] static Result<ExpectedRowsWriter> create(const std::filesystem::path& path);
  /// The same, for a backfill that fetches the accounts of `accounts` by `plan`: each account's row
  /// is that of its final state (FetchedStates).
  [[nodiscard]] static Result<ExpectedRowsWriter> create(const std::filesystem::path& path,
                                                         const GeneratorConfig& accounts, FetchPlan plan);

  /// Writes the row of `account` (or of its final state under a plan) when it is a mint with
  /// metadata (its ledger record generated); any other account is left out.
  [[nodiscard]] Result<void> add(const GeneratedAccount& account);
  /// Writes the trailer and closes the file.
  [[nodiscard]] Result<void> close();

  [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }

 private:
  ExpectedRowsWriter() = default;
  [[nodiscard]] Result<void> put(std::string_view bytes);

  std::filesystem::path path_;
  UniqueFile file_;
  std::optional<FetchedStates> states_;
  std::string row_;
  std::uint64_t rows_ = 0;
};

}  // namespace ds::tools
