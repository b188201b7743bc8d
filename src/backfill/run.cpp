#include "backfill/run.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backfill/pipeline/write_stage.hpp"
#include "common/logging.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

bool stop_asked(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// Ends the run's last phase on every way out of the run, unless a stop ended it: the signal
// handler then says which phase it was.
class FinishedOnExit {
 public:
  FinishedOnExit(RunProgress& progress, const std::atomic<bool>* stop) : progress_(progress), stop_(stop) {}
  FinishedOnExit(const FinishedOnExit&) = delete;
  FinishedOnExit& operator=(const FinishedOnExit&) = delete;
  ~FinishedOnExit() {
    if (!stop_asked(stop_)) progress_.enter(Phase::Finished);
  }

 private:
  RunProgress& progress_;
  const std::atomic<bool>* stop_;
};

void log_fetched(const pipeline::FetchSummary& fetched, const DecidedCounts& decided,
                 const pipeline::SpillReader& spill) {
  auto log = log::logger(kLogTarget);
  const auto& walked = fetched.walk;
  if (fetched.page_size > 0) {
    log->info("Fetched {} program accounts in {} pages{}", walked.accounts, walked.calls,
              walked.first_slot ? fmt::format(" (the first at slot {})", *walked.first_slot) : std::string());
  } else {
    log->info("Fetched {} program accounts", walked.accounts);
  }
  if (fetched.sweeps > 0) {
    log->info("Swept {} accounts written since slot {} in {} sweeps of {} pages{}", fetched.swept.accounts,
              walked.first_slot.value_or(0), fetched.sweeps, fetched.swept.calls,
              fetched.exact_slot ? fmt::format(": the copy is exact at slot {}", *fetched.exact_slot) : std::string());
  }
  log->info("Found {} mints, {} accounts skipped, {} failed; spill file: {} bytes", decided.mints(), decided.skipped(),
            decided.failed(), spill.bytes());
}

// The fetch stage: every account of the reply decided into a spill file, handed back for reading
// once the fetch has succeeded.
asio::awaitable<Result<pipeline::SpillReader>> fetch_and_decide(const BackfillSteps& steps, const RunOptions& options,
                                                                RunProgress& progress) {
  auto spill = pipeline::SpillWriter::create(options.spill_directory);
  if (!spill) co_return tl::unexpected(std::move(spill.error()));
  pipeline::AccountDecider decider(steps.decode_metadata, steps.read_version, *spill, progress.decided);
  pipeline::FetchStage fetch(decider,
                             {.page_size = options.page_size,
                              .fall_back_to_pages = options.fall_back_to_pages,
                              .changed_since_slot = options.changed_since_slot,
                              .consistent = options.consistent,
                              .retry = options.fetch_retry,
                              .stop = options.stop},
                             progress);
  auto fetched = co_await fetch.fetch(steps.fetch_accounts);
  if (!fetched) co_return tl::unexpected(std::move(fetched.error()));
  fetch.finish();
  auto reader = std::move(*spill).finish();
  if (!reader) co_return tl::unexpected(std::move(reader.error()));
  log_fetched(*fetched, progress.decided, *reader);
  co_return std::move(*reader);
}

// The summary, and the failed rows grouped by cause, one warning each, most rows first.
void log_finished(const RunCounts& counts, const RunProgress& progress) {
  auto log = log::logger(kLogTarget);
  std::string unchanged;
  if (progress.shows_unchanged) unchanged = fmt::format(", {} unchanged", counts.written - counts.changed);
  log->info("Backfill finished: {} processed, {} inserted, {} failed{}", counts.processed(), counts.written,
            counts.failed, unchanged);
  for (const auto& cause : progress.failed_rows.by_rows()) {
    log->warn("failed rows by cause: {}", FailedRows::describe(cause));
  }
}

}  // namespace

void wire_dry_run_writes(BackfillSteps& steps) {
  steps.write_row = [](const db::MintAccountRow&) -> asio::awaitable<Result<std::uint64_t>> { co_return 1; };
  steps.write_batch = [](std::span<const db::MintAccountRow> rows) -> asio::awaitable<db::BatchOutcome> {
    co_return db::BatchOutcome{std::vector<Result<void>>(rows.size()), rows.size()};
  };
}

asio::awaitable<Result<RunCounts>> run_backfill(const BackfillSteps& steps, RunOptions options) {
  RunProgress own_progress;
  RunProgress& progress = options.progress != nullptr ? *options.progress : own_progress;
  const FinishedOnExit finished(progress, options.stop);

  progress.enter(Phase::Fetching);
  auto spill = co_await fetch_and_decide(steps, options, progress);
  if (!spill) co_return tl::unexpected(std::move(spill.error()));
  progress.counts = RunCounts{.total = progress.decided.accounts()};

  if (options.verify) {
    progress.enter(Phase::Verifying);
    auto verified = co_await pipeline::verify_spilled_rows(steps.verify, *spill, progress, options.stop);
    if (!verified) co_return tl::unexpected(std::move(verified.error()));
    progress.verified = std::move(*verified);
    co_return progress.counts;
  }

  progress.enter(Phase::Writing);
  const pipeline::WriteOptions writes{.batch_size = options.batch_size,
                                      .batch_bytes = options.batch_bytes,
                                      .concurrency = options.concurrency,
                                      .memory_bytes = options.write_memory_bytes,
                                      .stop = options.stop,
                                      .failed_rows = &progress.failed_rows};
  auto written = co_await pipeline::write_spilled_rows(*spill, progress.decided.accounts(), steps.write_row,
                                                       steps.write_batch, writes, progress.counts);
  if (!written) co_return tl::unexpected(std::move(written.error()));
  const RunCounts& counts = progress.counts;
  if (stop_asked(options.stop)) co_return counts;  // the caller reports how far the run got
  log_finished(counts, progress);

  if (options.prune && pipeline::may_prune(counts)) {
    progress.enter(Phase::Pruning);
    auto pruned = co_await pipeline::prune_stale_rows(steps.prune, *spill, progress.decided.mints(),
                                                      options.prune_limit_percent, options.stop);
    if (!pruned) co_return tl::unexpected(std::move(pruned.error()));
    if (*pruned) {
      const auto& outcome = **pruned;
      progress.pruned = outcome.deleted ? outcome.stale_rows : 0;
      if (outcome.held != db::PruneOutcome::Held::No) {
        progress.prune_held = RunProgress::HeldPrune{outcome.held == db::PruneOutcome::Held::TableShare
                                                         ? RunProgress::PruneGuard::TableShare
                                                         : RunProgress::PruneGuard::RecentRuns,
                                                     outcome.stale_rows};
      }
    }
  }
  co_return counts;
}

}  // namespace ds::backfill
