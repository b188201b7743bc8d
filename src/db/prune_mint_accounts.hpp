#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/pg_pool.hpp"

namespace ds::db {

/// The statements of a prune, run in this order in one transaction: the run's addresses go into a
/// temporary table (dropped with the transaction), then every row whose address is not among them
/// is deleted. Parameter of the insert: $1 addresses (text[]).
inline constexpr char kCreateKeptAddressesSql[] =
    "CREATE TEMPORARY TABLE backfill_kept_addresses (program_derived_address text PRIMARY KEY) ON COMMIT DROP";
inline constexpr char kInsertKeptAddressesSql[] =
    "INSERT INTO backfill_kept_addresses SELECT unnest($1::text[]) ON CONFLICT DO NOTHING";
inline constexpr char kAnalyzeKeptAddressesSql[] = "ANALYZE backfill_kept_addresses";
inline constexpr char kCountMintAccountsSql[] = "SELECT count(*) FROM public.mint_accounts";
inline constexpr char kDeleteUnkeptMintAccountsSql[] =
    "DELETE FROM public.mint_accounts AS stored WHERE NOT EXISTS (SELECT 1 FROM backfill_kept_addresses AS kept "
    "WHERE kept.program_derived_address = stored.program_derived_address)";

/// The addresses a prune keeps, read in pieces so that they never need to be held at once.
struct KeptAddresses {
  /// Starts again from the first address (a prune whose connection was lost starts over).
  std::function<Result<void>()> rewind;
  /// Appends at most `most` further addresses to `out`; false once there are none left.
  std::function<Result<bool>(std::vector<std::string>& out, std::size_t most)> next;
};

/// What a prune found and did.
struct PruneOutcome {
  /// Rows in the table before the prune.
  std::uint64_t table_rows = 0;
  /// Rows whose address was not kept.
  std::uint64_t stale_rows = 0;
  /// Whether they were deleted: false when they were more than the limit allows.
  bool deleted = false;
};

/// Addresses sent per statement.
inline constexpr std::size_t kPruneChunk = 10'000;

/// Deletes, in one transaction, every row of public.mint_accounts whose address `kept` does not
/// hold, unless those rows are more than `limit_percent` of the table (then nothing is deleted and
/// the outcome says how many there were). A connection lost under it makes it start over as the
/// pool's retry policy allows; a pool that stops lending (the process is being stopped) before the
/// commit rolls it back; any other failure leaves the table as it was and fails with
/// "failed to prune public.mint_accounts" over the server's words or the address source's error.
[[nodiscard]] boost::asio::awaitable<Result<PruneOutcome>> prune_mint_accounts(PgPool& pool, const KeptAddresses& kept,
                                                                               std::uint64_t limit_percent);

}  // namespace ds::db
