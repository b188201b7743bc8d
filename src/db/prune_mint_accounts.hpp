#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/pg_pool.hpp"
#include "db/server_time.hpp"

namespace ds::db {

/// The statements of a prune, run in this order in one transaction: the run's addresses go into a
/// temporary table (dropped with the transaction), then every row whose address is not among them
/// and that was stored before the run's fetch began is deleted. Parameter of the insert: $1
/// addresses (text[]); of the delete: $1 the server time the fetch began (timestamptz).
inline constexpr char kCreateKeptAddressesSql[] =
    "CREATE TEMPORARY TABLE backfill_kept_addresses (program_derived_address text PRIMARY KEY) ON COMMIT DROP";
inline constexpr char kInsertKeptAddressesSql[] =
    "INSERT INTO backfill_kept_addresses SELECT unnest($1::text[]) ON CONFLICT DO NOTHING";
inline constexpr char kAnalyzeKeptAddressesSql[] = "ANALYZE backfill_kept_addresses";
inline constexpr char kCountMintAccountsSql[] = "SELECT count(*) FROM public.mint_accounts";
inline constexpr char kDeleteUnkeptMintAccountsSql[] =
    "DELETE FROM public.mint_accounts AS stored WHERE stored.db_updated_at < $1::timestamptz "
    "AND NOT EXISTS (SELECT 1 FROM backfill_kept_addresses AS kept "
    "WHERE kept.program_derived_address = stored.program_derived_address)";

/// The addresses a prune keeps, read in pieces so that they never need to be held at once.
struct KeptAddresses {
  /// Starts again from the first address (a prune whose connection was lost starts over).
  std::function<Result<void>()> rewind;
  /// Appends at most `most` further addresses to `out`; false once there are none left.
  std::function<Result<bool>(std::vector<std::string>& out, std::size_t most)> next;
};

/// What a prune may delete.
struct PruneLimits {
  /// The largest share of the table (0 to 100) it deletes; above it, nothing.
  std::uint64_t limit_percent = 10;
  /// When the run's fetch began, on the server's clock: rows stored since then (by any writer)
  /// are newer than anything the reply could have said about them, and stay.
  ServerTime fetch_began;
  /// With a record of the runs before: this run's mint count, and the largest of the recent
  /// complete runs. A drop from that count above the limit deletes nothing either, so that a node
  /// that loses a little of its index each day cannot take the table down run after run.
  struct History {
    std::uint64_t mints = 0;
    std::uint64_t largest_recent_mints = 0;
  };
  std::optional<History> history;
};

/// What a prune found and did.
struct PruneOutcome {
  /// Which guard kept the rows: none (they were deleted), their share of the table, or the drop of
  /// the run's mint count from the recent runs'.
  enum class Held : std::uint8_t { No, TableShare, RecentRuns };
  /// Rows in the table before the prune.
  std::uint64_t table_rows = 0;
  /// Rows whose address was not kept, stored before the fetch began: those it deletes.
  std::uint64_t stale_rows = 0;
  /// Whether they were deleted: false when a guard held.
  bool deleted = false;
  Held held = Held::No;
  /// The recent runs' largest mint count the run was measured against (0 without a history).
  std::uint64_t largest_recent_mints = 0;
};

/// Addresses sent per statement.
inline constexpr std::size_t kPruneChunk = 10'000;

/// Deletes, in one transaction, every row of public.mint_accounts whose address `kept` does not
/// hold and whose db_updated_at is older than `limits.fetch_began`, unless those rows are more
/// than `limits.limit_percent` of the table or the run's mint count dropped by more than that
/// share from the recent runs' largest (then nothing is deleted and the outcome says which guard
/// held and how many rows there were). A connection lost under it makes it start over as the
/// pool's retry policy allows; a pool that stops lending (the process is being stopped) before the
/// commit rolls it back; any other failure leaves the table as it was and fails with
/// "failed to prune public.mint_accounts" over the server's words or the address source's error.
/// `kept` must outlive the call; `limits` is the call's own.
[[nodiscard]] boost::asio::awaitable<Result<PruneOutcome>> prune_mint_accounts(PgPool& pool, const KeptAddresses& kept,
                                                                               PruneLimits limits);

/// Which guard, if any, keeps `stale_rows` of a table of `table_rows` under `limits`.
[[nodiscard]] PruneOutcome::Held prune_guard(std::uint64_t stale_rows, std::uint64_t table_rows,
                                             const PruneLimits& limits) noexcept;

}  // namespace ds::db
