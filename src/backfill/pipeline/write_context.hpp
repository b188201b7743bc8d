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
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/spill_file.hpp"
#include "common/error.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::backfill {

/// Writes one row, yielding the rows the server changed (0 when it left the row as it was); the
/// row's views stay alive until the returned task finishes.
using RowWrite = std::function<boost::asio::awaitable<Result<std::uint64_t>>(const db::MintAccountRow& row)>;
/// Writes rows of distinct addresses together; one outcome per row, in order, and the rows
/// changed. The rows' views stay alive until the returned task finishes.
using BatchWrite = std::function<boost::asio::awaitable<db::BatchOutcome>(std::span<const db::MintAccountRow> rows)>;

struct BackfillCounters {
  std::uint64_t total = 0;
  std::uint64_t processed = 0;
  std::uint64_t inserted = 0;
  std::uint64_t failed = 0;
  /// Processed accounts that are not mints with readable metadata.
  std::uint64_t skipped = 0;
  /// Rows the server changed: every row written, unless unchanged rows are left alone.
  std::uint64_t changed = 0;
};

/// What the run has done so far, for a status display and for the report of an interrupted run.
/// The counters and the phase are written by the run's own thread and read on it too (the
/// display's timer runs on the same event loop); the fetch's counts come from the thread that reads
/// the reply.
struct RunProgress {
  enum class Phase : std::uint8_t { Starting, Fetching, Writing, Pruning, Finished };
  Phase phase = Phase::Starting;
  std::chrono::steady_clock::time_point phase_started = std::chrono::steady_clock::now();
  /// The phases that have ended, in the order they ran.
  struct PhaseTime {
    Phase phase;
    std::chrono::steady_clock::duration took;
  };
  std::vector<PhaseTime> phases_done;
  /// Ends the phase under way and starts `next`.
  void enter(Phase next);
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> accounts_received{0};
  /// Accounts of the reply found to be mints with a row to write, while it is read.
  std::atomic<std::uint64_t> mints_found{0};
  BackfillCounters counters;
  bool dry_run = false;          // nothing is written; the counters say what would be
  bool shows_unchanged = false;  // unchanged rows are left alone, and the status line counts them
  /// Further attempts at node calls, of the transport's own after HTTP 429 and of the run's
  /// (--rpc-retries) alike.
  std::atomic<std::uint64_t> node_retries{0};
  /// The context slot of the reply (of its first page), when the node sent one.
  std::optional<std::uint64_t> context_slot;
  /// Rows pruned, once a prune has run (0 when its limit held it back).
  std::optional<std::uint64_t> pruned;
};

}  // namespace ds::backfill

namespace ds::backfill::pipeline {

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
};

/// A run without a database (a dry run) never waits, so its loops would hold the event loop, and
/// with it the status line's ticks, until the end: every few thousand accounts they let it turn.
inline constexpr std::size_t kAccountsBetweenYields = 4096;
boost::asio::awaitable<void> let_event_loop_turn();

/// The words of an exception a step let out.
Error error_of(const std::exception_ptr& e);

/// What the writers of one run share: the spill file they read in order, the counters and the log.
/// Only the run's own thread uses it, between awaits, so it needs no lock; what a writer checked
/// before an await it checks again after.
class WriteContext {
 public:
  WriteContext(SpillReader& spill, std::uint64_t total, RunProgress* progress, const std::atomic<bool>* stop);

  /// The next row of the spill file, after counting the skipped and failed accounts before it (in
  /// file order); nothing at its end, or once the run is ending. A read failure ends the run with
  /// that error.
  std::optional<OwnedRow> next_row();

  /// Counts one processed account and logs progress every 100.
  void record(const TaskResult& result);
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
  [[nodiscard]] const BackfillCounters& counters() const { return counters_; }

 private:
  std::optional<SpillRecord> next_record();

  SpillReader& spill_;
  BackfillCounters counters_;
  std::shared_ptr<spdlog::logger> log_;
  RunProgress* progress_;
  const std::atomic<bool>* stop_;
  std::optional<Error> first_error_;
};

}  // namespace ds::backfill::pipeline
