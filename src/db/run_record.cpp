/*
 * Records how a run ended and reads back what earlier runs left in the runs table. Each function
 * sends one statement through run_statement and shares no state with the others. The readers
 * decode binary cells and keep two cases apart: nothing recorded is a success without a value,
 * while a cell that cannot be decoded is a failure.
 */
#include "db/run_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/binary_value.hpp"
#include "db/transaction.hpp"

namespace ds::db {
namespace asio = boost::asio;

asio::awaitable<Result<bool>> runs_table_exists(PgPool& pool) {
  auto asked = co_await run_statement(pool, kRunsTableExistsSql);
  if (!asked) co_return tl::unexpected(std::move(asked.error()));
  // A missing row and an unreadable value both become nullopt here, so neither passes for a plain
  // "no".
  const auto exists = asked->rows.empty() ? std::nullopt : binary_bool(asked->rows.at(0, 0));
  if (!exists) co_return fail("the server did not say whether public.backfill_mint_accounts_runs exists");
  co_return *exists;
}

asio::awaitable<Result<void>> complete_run(PgPool& pool, std::int64_t run_id, const RunEnd& end) {
  // Parameters are bound by position, so this order has to stay in step with the numbering in
  // kCompleteRunSql.
  ParamList params;
  params.int8(run_id)
      .int4(end.exit_status)
      .text_or_null(end.cause)
      .count(end.complete_at_slot)
      .count(end.accounts_fetched)
      .count(end.mints)
      .count(end.rows_written)
      .count(end.rows_changed)
      .count(end.rows_failed)
      .count(end.accounts_skipped)
      .count(end.rows_pruned)
      .count(end.prune_held_rows);
  auto completed = co_await run_statement(pool, kCompleteRunSql, params.view());
  if (!completed) {
    co_return tl::unexpected(std::move(completed.error())
                                 .context(fmt::format("cannot record the end of run {} in "
                                                      "public.backfill_mint_accounts_runs",
                                                      run_id)));
  }
  // Matching no row is not an error to the server, so the affected count is what reveals that
  // nothing was recorded.
  if (completed->rows_affected == 0) {
    co_return fail(
        fmt::format("cannot record the end of run {} in public.backfill_mint_accounts_runs: its row is gone", run_id));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<LastGoodRun>>> last_good_run(PgPool& pool) {
  auto asked = co_await run_statement(pool, kLastGoodRunSql);
  if (!asked) co_return tl::unexpected(std::move(asked.error()));
  if (asked->rows.empty()) co_return std::nullopt;
  const auto run_id = binary_integer(asked->rows.at(0, 0));
  const auto slot = binary_count(asked->rows.at(0, 1));
  if (!run_id || !slot) co_return fail("the runs table gave back a slot that cannot be read");
  co_return LastGoodRun{*run_id, *slot};
}

asio::awaitable<Result<std::optional<std::uint64_t>>> largest_recent_mints(PgPool& pool, std::size_t runs) {
  ParamList params;
  // Capped before the cast because the parameter is an int4: 3000000000 is sent as 2147483647
  // instead of wrapping to a negative number.
  params.int4(static_cast<std::int32_t>(std::min<std::size_t>(runs, INT32_MAX)));
  auto asked = co_await run_statement(pool, kLargestRecentMintsSql, params.view());
  if (!asked) co_return tl::unexpected(std::move(asked.error()));
  // A null cell counts as no figure, just like no row. Testing it before decoding leaves the
  // failure below to values that are present but unreadable.
  if (asked->rows.empty() || !asked->rows.at(0, 0)) co_return std::nullopt;
  const auto largest = binary_count(asked->rows.at(0, 0));
  if (!largest) co_return fail("the runs table gave back a mint count that cannot be read");
  co_return largest;
}

}  // namespace ds::db
