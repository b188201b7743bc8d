/*
 * Runs the write stage by choosing between batches and single rows, sizing the number of
 * concurrent writers, and waiting for them all. The context they share lives in this coroutine's
 * frame, so the writers must have finished before it returns.
 */
#include "backfill/pipeline/write_stage.hpp"

#include <algorithm>
#include <cstddef>

#include "backfill/pipeline/batch_writer.hpp"
#include "backfill/pipeline/row_writer.hpp"
#include "db/pg_pool.hpp"

#include <boost/asio/this_coro.hpp>

namespace ds::backfill::pipeline {
namespace asio = boost::asio;

asio::awaitable<Result<void>> write_spilled_rows(SpillReader& spill, std::uint64_t total, const RowWrite& write_row,
                                                 const BatchWrite& write_batch, const WriteOptions& options,
                                                 RunCounts& counts) {
  WriteContext context(co_await asio::this_coro::executor, spill, total, counts, options.stop, options.failed_rows,
                       options.memory_bytes);
  const std::uint64_t limit = std::max<std::uint64_t>(options.concurrency, 1);
  if (options.batch_size > 0) {
    const auto lanes = static_cast<std::size_t>(std::min<std::uint64_t>(limit, db::kMaxPoolConnections));
    const auto batch_size = static_cast<std::size_t>(std::min<std::uint64_t>(options.batch_size, SIZE_MAX));
    co_await write_batches(context, write_batch, lanes, batch_size, options.batch_bytes);
  } else {
    // No more workers than accounts: 5 accounts with a concurrency of 32 get 5 workers.
    const auto workers = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total));
    co_await write_rows(context, write_row, workers);
  }
  // A stop sets no error, so a stopped run returns success here; the counts show how far it got.
  if (context.error()) co_return tl::unexpected(*context.error());
  co_return Result<void>{};
}

}  // namespace ds::backfill::pipeline
