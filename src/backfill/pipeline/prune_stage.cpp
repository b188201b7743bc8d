/*
 * Streams the spill file's row addresses into a prune and reports its result. The run's counts are
 * judged separately by may_prune, which prune_stale_rows does not call itself, so a caller has to
 * ask it first. The addresses travel through two callbacks over one SpillReader, whose read
 * position they share, so nothing else may read the spill while the prune runs.
 */
#include "backfill/pipeline/prune_stage.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/logging.hpp"

namespace ds::backfill::pipeline {
namespace asio = boost::asio;
namespace {

// Hands the prune the addresses of the rows in the spill file, in file order.
db::KeptAddresses kept_addresses(SpillReader& spill) {
  // Both callbacks hold the reader by reference, so it must outlive the returned object.
  db::KeptAddresses kept;
  kept.rewind = [&spill]() -> Result<void> {
    spill.rewind();
    return {};
  };
  // Appends to `out` without clearing it, and records of other kinds do not count towards `most`.
  // False means the file has ended, yet `out` may have gained addresses in that same call: with
  // `most` 3 and two rows left, both are appended and the result is false.
  kept.next = [&spill](std::vector<std::string>& out, std::size_t most) -> Result<bool> {
    for (std::size_t added = 0; added < most;) {
      auto record = spill.next();
      if (!record) return tl::unexpected(std::move(record.error()));
      if (!*record) return false;
      if ((*record)->kind != SpillRecord::Kind::Row) continue;
      out.emplace_back((*record)->address.to_base58().view());
      ++added;
    }
    return true;
  };
  return kept;
}

}  // namespace

bool may_prune(const RunCounts& counts) {
  if (counts.failed == 0) return true;
  log::logger(kLogTarget)
      ->warn("not pruning: {} accounts failed, so the rows of their mints might be taken for closed ones",
             counts.failed);
  return false;
}

asio::awaitable<Result<std::optional<db::PruneOutcome>>> prune_stale_rows(const PruneStep& prune, SpillReader& spill,
                                                                          std::uint64_t mints,
                                                                          std::uint64_t limit_percent,
                                                                          const std::atomic<bool>* stop) {
  auto pruned = co_await prune(kept_addresses(spill), mints);
  if (!pruned) co_return tl::unexpected(std::move(pruned.error()));
  // Checked after the error, so a prune that failed is still reported as failed when a stop was
  // asked for.
  if (stop != nullptr && stop->load()) co_return std::nullopt;
  auto log = log::logger(kLogTarget);
  switch (pruned->held) {
    case db::PruneOutcome::Held::TableShare:
      log->warn(
          "not pruning: {} of the {} rows in the table are of mints the reply did not hold, more than "
          "--prune-limit {}% allows; nothing was deleted",
          pruned->stale_rows, pruned->table_rows, limit_percent);
      break;
    case db::PruneOutcome::Held::RecentRuns:
      // The difference is unsigned, so this text relies on the guard holding only when the recent
      // count is above `mints`: 900 against 1000 prints 100 fewer.
      log->warn(
          "not pruning: this run found {} mints, {} fewer than the {} of a recent complete run, a drop of more "
          "than --prune-limit {}% allows; nothing was deleted ({} rows of mints the reply did not hold stay)",
          mints, pruned->largest_recent_mints - mints, pruned->largest_recent_mints, limit_percent, pruned->stale_rows);
      break;
    case db::PruneOutcome::Held::No:
      log->info("Pruned {} rows of mints the reply did not hold ({} rows were in the table)", pruned->stale_rows,
                pruned->table_rows);
      break;
  }
  co_return std::move(*pruned);
}

}  // namespace ds::backfill::pipeline
