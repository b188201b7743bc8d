#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/run_progress.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "common/error.hpp"
#include "db/verify_mint_accounts.hpp"

namespace ds::backfill::pipeline {

/// Compares the rows `rows` hands over with the table, writing nothing (see db::verify_mint_accounts).
using VerifyStep = std::function<boost::asio::awaitable<Result<db::VerifyOutcome>>(const db::VerifiedRows& rows)>;

/// The data bytes and documents of one batch of rows compared, at most (a batch also ends at the
/// rows the comparison asks for): accounts of up to 10 MiB make a batch's size its bytes, not its
/// count.
inline constexpr std::size_t kVerifyBatchBytes = std::size_t{8} << 20;

/// The verify stage: hands `verify` the rows of the spill file, read again from its start in
/// batches, counting them in `progress.rows_compared`, and says in the log how the table compares:
/// one line of counts, and for each kind of difference a warning with the first addresses.
/// Accounts that failed before their row was made (`progress.decided.failed()`) cannot be
/// compared; a warning says so. Yields the outcome, or nothing when a stop came meanwhile. Fails
/// as the comparison does ("failed to verify public.mint_accounts").
boost::asio::awaitable<Result<std::optional<db::VerifyOutcome>>> verify_spilled_rows(const VerifyStep& verify,
                                                                                     SpillReader& spill,
                                                                                     RunProgress& progress,
                                                                                     const std::atomic<bool>* stop);

/// Whether the table matches: nothing missing, differing or left over, and every account decided.
[[nodiscard]] bool table_matches(const db::VerifyOutcome& outcome, const RunProgress& progress) noexcept;

}  // namespace ds::backfill::pipeline
