#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/failed_rows.hpp"
#include "backfill/pipeline/run_progress.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "backfill/pipeline/write_budget.hpp"
#include "common/error.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::backfill::pipeline {

/// Writes one row, yielding the rows the server changed (0 when it left the row as it was); the
/// row's views stay alive until the returned task finishes.
using RowWrite = std::function<boost::asio::awaitable<Result<std::uint64_t>>(const db::MintAccountRow& row)>;
/// Writes rows of distinct addresses together; one outcome per row, in order, and the rows
/// changed. The rows' views stay alive until the returned task finishes.
using BatchWrite = std::function<boost::asio::awaitable<db::BatchOutcome>(std::span<const db::MintAccountRow> rows)>;

enum class Outcome : std::uint8_t { Written, Skipped, Failed };

struct TaskResult {
  Outcome outcome;
  std::optional<Error> error;
  std::uint64_t changed = 0;  // Written: the rows the server changed
};

/// A row read back from the spill file, with its own copy of what the write borrows.
struct OwnedRow {
  std::string address;
  std::int16_t version = 0;
  std::vector<std::uint8_t> bytes;
  std::string document;

  static OwnedRow from(const SpillRecord& record);
  [[nodiscard]] db::MintAccountRow view() const { return {address, version, bytes, document}; }
  /// What the row holds in memory, for WriteBudget and a batch's cut.
  [[nodiscard]] std::size_t held_bytes() const noexcept {
    return address.size() + bytes.size() + document.size() + kRowOverheadBytes;
  }
};

/// A run without a database (a dry run) never waits, so its loops would hold the event loop, and
/// with it the status line's ticks, until the end: every few thousand rows taken they let it turn
/// (WriteContext::turn_due).
inline constexpr std::size_t kAccountsBetweenYields = 4096;
boost::asio::awaitable<void> let_event_loop_turn();

/// What the writers of one run share: the spill file they read in order, the bytes they may hold
/// (`memory_bytes`, see WriteBudget), the run's counts and the log. Only the run's own thread uses
/// it, between awaits, so it needs no lock; what a writer checked before an await it checks again
/// after.
class WriteContext {
 public:
  /// Counts into `counts` (the run's, which a status line reads meanwhile), starting from no
  /// account processed of `total`.
  WriteContext(boost::asio::any_io_executor executor, SpillReader& spill, std::uint64_t total, RunCounts& counts,
               const std::atomic<bool>* stop, FailedRows* failed_rows = nullptr,
               std::size_t memory_bytes = kWriteMemoryBytes);

  /// The next row of the spill file, after counting the skipped and failed accounts before it (in
  /// file order); nothing at its end, or once the run is ending. A read failure ends the run with
  /// that error.
  std::optional<OwnedRow> next_row();

  /// Whether the loop about to take a row should let the event loop turn first: once every
  /// kAccountsBetweenYields calls, over every writer of the run.
  [[nodiscard]] bool turn_due() noexcept {
    if (++since_turn_ < kAccountsBetweenYields) return false;
    since_turn_ = 0;
    return true;
  }

  /// Counts one processed account (a failed one also in the failed rows, at `address` when it had
  /// a row) and logs progress every 100. A failure's warning gives its outermost message; its whole
  /// chain follows at debug level.
  void record(const TaskResult& result, std::string_view address = {});
  /// Counts `count` skipped accounts, one by one as record() would.
  void record_skipped(std::uint32_t count);
  /// Counts rows the server changed beside record() (a batch's count).
  void record_changed(std::uint64_t rows);

  /// A stop was asked for (a signal): no new write starts, the ones under way go on.
  [[nodiscard]] bool stopping() const { return stop_ != nullptr && stop_->load(); }
  /// Stopping, or a step failed for good: no new record is taken and no new write starts.
  [[nodiscard]] bool ending() const { return stopping() || first_error_.has_value(); }
  /// Keeps the first error that ends the run.
  void end_with(Error error);
  void end_with(const std::exception_ptr& e);

  [[nodiscard]] const std::optional<Error>& error() const { return first_error_; }
  [[nodiscard]] const RunCounts& counts() const { return counts_; }
  [[nodiscard]] WriteBudget& budget() noexcept { return budget_; }

 private:
  std::optional<SpillRecord> next_record();

  SpillReader& spill_;
  WriteBudget budget_;
  RunCounts& counts_;
  std::shared_ptr<spdlog::logger> log_;
  const std::atomic<bool>* stop_;
  FailedRows* failed_rows_;
  std::optional<Error> first_error_;
  std::size_t since_turn_ = 0;
};

}  // namespace ds::backfill::pipeline
