#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/mint_account_row.hpp"
#include "db/pg_pool.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::db {

/// The statements of a verification, in one transaction: the verdict on each address compared
/// goes into a temporary table (dropped with the transaction), batch by batch, a later row of an
/// address replacing the verdict on an earlier one; then the verdicts are counted, and the rows
/// of the table whose address was not compared are counted. A verdict is 0 for a row stored as
/// it would be written, 8 for one that is not stored, else the sum of 1 (the version differs), 2
/// (the bytes) and 4 (the document, compared as JSON values).
/// Parameters of the comparison: the four arrays of the batch upsert ($1 addresses text[], $2
/// versions smallint[], $3 bytes bytea[], $4 documents as JSON text[]).
inline constexpr char kCreateVerdictsSql[] =
    "CREATE TEMPORARY TABLE backfill_verdicts (program_derived_address text PRIMARY KEY, verdict smallint NOT NULL) "
    "ON COMMIT DROP";
inline constexpr const char* kCompareBatchSql = sql_text::kText<sql_text::compare_batch>.data();
inline constexpr const char* kCountVerdictsSql = sql_text::kText<sql_text::count_verdicts>.data();
/// $1: how many examples of each kind (integer).
inline constexpr const char* kVerdictExamplesSql = sql_text::kText<sql_text::verdict_examples>.data();
inline constexpr char kAnalyzeVerdictsSql[] = "ANALYZE backfill_verdicts";
/// $1: how many examples (integer). Each row: an address and the count of all such rows.
inline constexpr char kExtraRowsSql[] =
    "SELECT stored.program_derived_address, count(*) OVER () FROM public.mint_accounts AS stored "
    "WHERE NOT EXISTS (SELECT 1 FROM backfill_verdicts AS seen "
    "WHERE seen.program_derived_address = stored.program_derived_address) "
    "ORDER BY stored.program_derived_address LIMIT $1::integer";

/// The rows a verification compares, read in batches so that they never need to be held at once.
struct VerifiedRows {
  /// Starts again from the first row (a verification whose connection was lost starts over).
  std::function<Result<void>()> rewind;
  /// Replaces the contents of `out` with at most `most` further rows, which stay valid until the
  /// next call; false once there are none left.
  std::function<Result<bool>(std::vector<MintAccountRow>& out, std::size_t most)> next;
};

struct VerifyOptions {
  /// Count the rows of the table that the rows compared do not hold (only a full fetch can say).
  bool count_extra = true;
  /// Rows compared per statement.
  std::size_t batch_rows = 1000;
  /// Addresses given of each kind.
  std::size_t examples = 5;
};

/// How the table compares with the rows.
struct VerifyOutcome {
  /// Addresses (each counted once, with its last row) stored as they would be written, not
  /// stored, and stored otherwise.
  std::uint64_t equal = 0, missing = 0, differing = 0;
  /// Of the differing rows, those whose version, bytes or document differ (a row may count in several).
  std::uint64_t version_differs = 0, bytes_differ = 0, document_differs = 0;
  /// Rows of the table whose address no row compared holds; nothing when they were not counted.
  std::optional<std::uint64_t> extra;
  /// The first addresses of each kind, in address order.
  struct Differing {
    std::string address;
    bool version = false, bytes = false, document = false;
    friend bool operator==(const Differing&, const Differing&) = default;
  };
  std::vector<std::string> missing_examples, extra_examples;
  std::vector<Differing> differing_examples;

  [[nodiscard]] bool matches() const noexcept { return missing == 0 && differing == 0 && extra.value_or(0) == 0; }
};

/// Compares `rows` with public.mint_accounts without changing it, in one transaction that holds a
/// verdict per address on the server (not the rows): the memory it takes here is one batch. A
/// connection lost under it starts it over as the pool's retry policy allows; any other failure
/// fails with "failed to verify public.mint_accounts" over the server's words or the row source's
/// error.
[[nodiscard]] boost::asio::awaitable<Result<VerifyOutcome>> verify_mint_accounts(PgPool& pool, const VerifiedRows& rows,
                                                                                 VerifyOptions options = {});

}  // namespace ds::db
