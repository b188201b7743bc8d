/*
 * Deletes the stored mint accounts that a run no longer found, and decides whether that deletion
 * may stand. The delete runs first, because its affected-row count is what the guard needs; the
 * guard then compares that count with the table's size and the run's mint count with earlier
 * runs'. When the guard holds, the transaction is rolled back, yet the call still succeeds and
 * reports the counts.
 */
#include "db/prune_mint_accounts.hpp"

#include <array>
#include <span>

#include "db/binary_array.hpp"
#include "db/binary_value.hpp"
#include "db/transaction.hpp"

namespace ds::db {
namespace {

// `part` of `whole` is more than `percent` of it.
bool above(std::uint64_t part, std::uint64_t whole, std::uint64_t percent) noexcept {
  // Multiplying avoids the rounding of an integer division, and the comparison is strict: at 10
  // percent, 10 of 100 gives 1000 > 1000 and passes, 11 of 100 does not.
  return part * 100 > percent * whole;
}

}  // namespace

PruneOutcome::Held prune_guard(std::uint64_t stale_rows, std::uint64_t table_rows, const PruneLimits& limits) noexcept {
  if (stale_rows == 0) return PruneOutcome::Held::No;
  // More than the limit: the reply most likely lacks accounts the chain has, so nothing goes.
  if (above(stale_rows, table_rows, limits.limit_percent)) return PruneOutcome::Held::TableShare;
  // The less-than test must come before the subtraction, which is unsigned and would wrap if the
  // count had grown. With a limit of 10, 85 mints against 100 is a drop of 15, so 1500 > 1000
  // holds the rows.
  if (const auto& history = limits.history;
      history && history->mints < history->largest_recent_mints &&
      above(history->largest_recent_mints - history->mints, history->largest_recent_mints, limits.limit_percent)) {
    return PruneOutcome::Held::RecentRuns;
  }
  return PruneOutcome::Held::No;
}

boost::asio::awaitable<Result<PruneOutcome>> prune_mint_accounts(PgPool& pool, const KeptAddresses& kept,
                                                                 PruneLimits limits) {
  PruneOutcome outcome;
  std::vector<std::string> addresses;
  addresses.reserve(kPruneChunk);
  // May run more than once when a connection is lost, so each attempt recreates the table, rewinds
  // the source and overwrites the captured outcome.
  const auto body = [&](Transaction& transaction) -> boost::asio::awaitable<Result<void>> {
    if (auto created = co_await transaction.run(kCreateKeptAddressesSql); !created) co_return created;
    if (auto rewound = kept.rewind(); !rewound) co_return rewound;
    for (bool more = true; more;) {
      addresses.clear();
      auto read = kept.next(addresses, kPruneChunk);
      if (!read) co_return tl::unexpected(std::move(read.error()));
      // The last piece can carry addresses along with false, so it is still inserted before the
      // loop ends.
      more = *read;
      if (addresses.empty()) continue;
      std::size_t bytes = 0;
      for (const auto& address : addresses) bytes += address.size();
      BinaryArray array(kTextOid, addresses.size(), bytes);
      for (const auto& address : addresses) array.add(chars(address));
      const std::array<PgParam, 1> params{{{kTextArrayOid, array.bytes()}}};
      if (auto inserted = co_await transaction.run(kInsertKeptAddressesSql, params); !inserted) co_return inserted;
    }
    // Without statistics the planner guesses the temporary table's size, and may guess a plan that
    // reads the table once per row.
    if (auto analyzed = co_await transaction.run(kAnalyzeKeptAddressesSql); !analyzed) co_return analyzed;
    // Counted before the delete, so that the total includes the stale rows.
    if (auto counted = co_await transaction.run(kCountMintAccountsSql); !counted) co_return counted;
    const auto table_rows = binary_count(transaction.rows().empty() ? std::nullopt : transaction.rows().at(0, 0));
    if (!table_rows) co_return fail("the server did not say how many rows the table holds");
    ParamList bound;
    bound.time(limits.fetch_began);
    if (auto deleted = co_await transaction.run(kDeleteUnkeptMintAccountsSql, bound.view()); !deleted) {
      co_return deleted;
    }
    outcome.table_rows = *table_rows;
    outcome.stale_rows = transaction.rows_affected();
    outcome.held = prune_guard(outcome.stale_rows, outcome.table_rows, limits);
    if (limits.history) outcome.largest_recent_mints = limits.history->largest_recent_mints;
    // Also true when no row was stale.
    outcome.deleted = outcome.held == PruneOutcome::Held::No;
    if (!outcome.deleted) transaction.roll_back();
    co_return Result<void>{};
  };
  if (auto done = co_await run_transaction(pool, body); !done) {
    co_return tl::unexpected(std::move(done.error()).context("failed to prune public.mint_accounts"));
  }
  co_return outcome;
}

}  // namespace ds::db
