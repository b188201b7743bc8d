#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/run_progress.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "backfill/pipeline/write_context.hpp"
#include "common/error.hpp"

namespace ds::backfill::pipeline {

/// How the rows are written, and by what.
struct WriteOptions {
  /// 0: one write_row per account, with at most `concurrency` (0 acts as 1) in flight; otherwise
  /// rows go to write_batch in batches of at most this many, `concurrency` batches (at most the
  /// pool's connections) at once.
  std::uint64_t batch_size = 0;
  /// A batch is also cut once its rows hold this many bytes (see write_batches).
  std::size_t batch_bytes = kBatchBytes;
  std::uint64_t concurrency = 32;
  /// What the writes hold at most at once, all writers together (see WriteBudget).
  std::size_t memory_bytes = kWriteMemoryBytes;
  /// Once set, no new write starts (the ones under way go on).
  const std::atomic<bool>* stop = nullptr;
  /// Where the failed rows are grouped by cause, if anywhere.
  FailedRows* failed_rows = nullptr;
};

/// The write stage: writes the rows of the spill file, read in order from its start, with
/// `write_row` or, with a batch size, `write_batch` (see write_rows and write_batches), counting
/// every one of the `total` accounts fetched into `counts` as its write ends (which a status line
/// reads meanwhile). Returns once every write under way has ended: at the end of the file, after a
/// stop, or with the first error that ended the writes (a spill file that cannot be read back, or
/// "the run stopped on an unexpected error" over what a writer threw). Failed rows are counted,
/// never returned.
boost::asio::awaitable<Result<void>> write_spilled_rows(SpillReader& spill, std::uint64_t total,
                                                        const RowWrite& write_row, const BatchWrite& write_batch,
                                                        const WriteOptions& options, RunCounts& counts);

}  // namespace ds::backfill::pipeline
