#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/pg_pool.hpp"

namespace ds::db {

/// The record of the runs that write public.mint_accounts, one row per run
/// (sql/backfill_mint_accounts_runs.sql); the row of a run under way holds its lease (see
/// run_lease.hpp). Without the table, runs keep no record and take no lease.
inline constexpr char kRunsTableExistsSql[] = "SELECT to_regclass('public.backfill_mint_accounts_runs') IS NOT NULL";

/// Completing a run's row, which also gives up its lease. Parameters: $1 run id, $2 exit status
/// (integer), $3 cause (text), then bigints: $4 complete_at_slot, $5 accounts_fetched, $6 mints,
/// $7 rows_written, $8 rows_changed, $9 rows_failed, $10 accounts_skipped, $11 rows_pruned,
/// $12 prune_held_rows.
inline constexpr char kCompleteRunSql[] =
    "UPDATE public.backfill_mint_accounts_runs SET ended_at = now(), exit_status = $2::integer, cause = $3::text, "
    "complete_at_slot = $4::bigint, accounts_fetched = $5::bigint, mints = $6::bigint, rows_written = $7::bigint, "
    "rows_changed = $8::bigint, rows_failed = $9::bigint, accounts_skipped = $10::bigint, rows_pruned = $11::bigint, "
    "prune_held_rows = $12::bigint, lease_expires_at = NULL "
    "WHERE run_id = $1::bigint";

/// The last run that ended 0 with no failed row and knew the slot its data was complete at.
inline constexpr char kLastGoodRunSql[] =
    "SELECT run_id, complete_at_slot FROM public.backfill_mint_accounts_runs "
    "WHERE exit_status = 0 AND rows_failed = 0 AND complete_at_slot IS NOT NULL ORDER BY run_id DESC LIMIT 1";

/// The largest mint count of the last $1 (integer) complete full runs: ended 0, every account
/// asked for, and no prune guard held (a run whose count the guard doubted does not lower the bar).
inline constexpr char kLargestRecentMintsSql[] =
    "SELECT max(mints) FROM (SELECT mints FROM public.backfill_mint_accounts_runs "
    "WHERE exit_status = 0 AND mode = 'full' AND mints IS NOT NULL AND prune_held_rows IS NULL "
    "ORDER BY run_id DESC LIMIT $1::integer) AS recent";

/// The complete runs the prune's guard looks back over.
inline constexpr std::size_t kRecentRunsForPrune = 5;

/// Whether the runs table exists (for the connection's role). Fails as run_statement does.
[[nodiscard]] boost::asio::awaitable<Result<bool>> runs_table_exists(PgPool& pool);

/// How a run ended, as its report says.
struct RunEnd {
  int exit_status = 0;
  /// Why it failed; nothing when it succeeded.
  std::optional<std::string> cause;
  /// The slot the fetched data is complete at, when the fetch completed and the node said.
  std::optional<std::uint64_t> complete_at_slot;
  std::uint64_t accounts_fetched = 0, mints = 0, rows_written = 0, rows_failed = 0, accounts_skipped = 0;
  /// Only with --skip-unchanged.
  std::optional<std::uint64_t> rows_changed;
  /// Only with --prune: the rows deleted, and when a guard held, the rows it kept.
  std::optional<std::uint64_t> rows_pruned, prune_held_rows;
};

/// Completes the row of `run_id` with `end` and gives up its lease. Fails with "cannot record the
/// end of run {id} in public.backfill_mint_accounts_runs" over the server's or the pool's words.
[[nodiscard]] boost::asio::awaitable<Result<void>> complete_run(PgPool& pool, std::int64_t run_id, const RunEnd& end);

/// The run `--changed-since-slot last` continues from.
struct LastGoodRun {
  std::int64_t run_id = 0;
  std::uint64_t complete_at_slot = 0;
};

/// The last run (in the order runs started) that ended 0 with no failed row, full or incremental,
/// among those that know their slot; nothing when there is none.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<LastGoodRun>>> last_good_run(PgPool& pool);

/// The largest mint count of the last `runs` complete full runs (see kLargestRecentMintsSql);
/// nothing when there is none.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::uint64_t>>> largest_recent_mints(
    PgPool& pool, std::size_t runs = kRecentRunsForPrune);

}  // namespace ds::db
