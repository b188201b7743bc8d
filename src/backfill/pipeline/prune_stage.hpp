#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/run_progress.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "common/error.hpp"
#include "db/prune_mint_accounts.hpp"

namespace ds::backfill::pipeline {

/// Deletes the rows whose address `kept` does not hold, within the limits, for a run that found
/// `mints` mints (see db::prune_mint_accounts).
using PruneStep =
    std::function<boost::asio::awaitable<Result<db::PruneOutcome>>(const db::KeptAddresses& kept, std::uint64_t mints)>;

/// Whether a run whose writes ended with `counts` may prune: not when an account failed, since
/// the row of its mint would be taken for a closed mint's (a warning says so).
[[nodiscard]] bool may_prune(const RunCounts& counts);

/// The prune stage: hands `prune` the addresses of the spill file's rows (read again from its
/// start, in file order) and the run's mint count, and says in the log what it did: the rows
/// deleted, or a warning naming the guard that held (more than `limit_percent` of the table would
/// have gone, or the run's mint count dropped by more than that from a recent run's) and the rows
/// that stayed. Yields what the prune did, or nothing when a stop came meanwhile (the log then
/// says nothing). Fails as the prune does ("failed to prune public.mint_accounts").
boost::asio::awaitable<Result<std::optional<db::PruneOutcome>>> prune_stale_rows(const PruneStep& prune,
                                                                                 SpillReader& spill,
                                                                                 std::uint64_t mints,
                                                                                 std::uint64_t limit_percent,
                                                                                 const std::atomic<bool>* stop);

}  // namespace ds::backfill::pipeline
