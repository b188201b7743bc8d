#include "backfill/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "backfill/pipeline/account_handoff.hpp"
#include "backfill/pipeline/batch_writer.hpp"
#include "backfill/pipeline/row_writer.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "common/logging.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

// Thrown by the sink to stop the read when the decider has stopped (the spill file cannot take an
// account); the run then reports the decider's error rather than the failed read it caused.
struct SpillFailed : std::runtime_error {
  SpillFailed() : std::runtime_error("the spill file cannot take the account") {}
};

// The decider's thread, which ends when the reply has been read (finish(), or on every path).
class DecidingThread {
 public:
  DecidingThread(pipeline::AccountHandoff& handoff, std::function<void()> body)
      : handoff_(handoff), thread_(std::move(body)) {}
  DecidingThread(const DecidingThread&) = delete;
  DecidingThread& operator=(const DecidingThread&) = delete;
  ~DecidingThread() { finish(); }

  // No more accounts come: the thread decides what it was handed and ends.
  void finish() {
    if (!thread_.joinable()) return;
    handoff_.finish();
    thread_.join();
  }

 private:
  pipeline::AccountHandoff& handoff_;
  std::thread thread_;
};

}  // namespace

void wire_dry_run_writes(BackfillSteps& steps) {
  steps.write_row = [](const db::MintAccountRow&) -> asio::awaitable<Result<void>> { co_return Result<void>{}; };
  steps.write_batch = [](std::span<const db::MintAccountRow> rows) -> asio::awaitable<std::vector<Result<void>>> {
    co_return std::vector<Result<void>>(rows.size());
  };
}

std::filesystem::path default_spill_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

asio::awaitable<Result<BackfillCounters>> run_backfill(const BackfillSteps& steps, RunOptions options) {
  auto log = log::logger(kLogTarget);
  const auto enter = [&](RunProgress::Phase phase) {
    if (options.progress == nullptr) return;
    options.progress->phase = phase;
    options.progress->phase_started = std::chrono::steady_clock::now();
  };
  enter(RunProgress::Phase::Fetching);

  // Read and decide: each account is decided as it arrives, and what the writes need waits on disk.
  auto spill = pipeline::SpillWriter::create(options.spill_directory);
  if (!spill) co_return tl::unexpected(std::move(spill.error()));
  pipeline::AccountDecider decider(steps.decode_metadata, steps.read_version, *spill, options.progress);
  // Reading the reply and deciding its accounts run side by side: the reader hands the accounts
  // over in blocks to a thread of the decider's own.
  pipeline::AccountHandoff handoff;
  std::optional<Error> spill_error;  // the decider's thread writes it; read after it has ended
  DecidingThread deciding(handoff, [&] {
    handoff.take_all([&](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
      try {
        if (auto decided = decider.decide(address, data); !decided) {
          spill_error = std::move(decided.error());
          return false;
        }
        return true;
      } catch (...) {
        spill_error = pipeline::error_of(std::current_exception()).context("the run stopped on an unexpected error");
        return false;
      }
    });
  });
  const AccountSink sink = [&](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
    if (!handoff.push(address, data)) throw SpillFailed();
  };
  Result<void> fetched;
  try {
    fetched = co_await steps.fetch_accounts(sink);
  } catch (const SpillFailed&) {
    // A fetch that lets the sink's exception out ends the same way as one that turns it into an error.
  }
  deciding.finish();
  if (spill_error) co_return tl::unexpected(std::move(*spill_error));
  if (!fetched)
    co_return tl::unexpected(std::move(fetched.error()).context("failed to fetch program accounts for vmx_token_2022"));
  auto reader = std::move(*spill).finish();
  if (!reader) co_return tl::unexpected(std::move(reader.error()));
  log->info("Fetched {} program accounts", decider.accounts());
  log->info("Found {} mints, {} accounts skipped, {} failed; spill file: {} bytes", decider.mints(), decider.skipped(),
            decider.failed(), reader->bytes());

  // Write, in reply order.
  pipeline::WriteContext context(*reader, decider.accounts(), options.progress, options.stop);
  enter(RunProgress::Phase::Writing);
  const std::uint64_t limit = std::max<std::uint64_t>(options.concurrency, 1);
  if (options.batch_size > 0) {
    const auto lanes = static_cast<std::size_t>(std::min<std::uint64_t>(limit, db::kMaxPoolConnections));
    const auto batch_size = static_cast<std::size_t>(std::min<std::uint64_t>(options.batch_size, SIZE_MAX));
    co_await pipeline::write_batches(context, steps.write_batch, lanes, batch_size);
  } else {
    const auto workers = static_cast<std::size_t>(std::min<std::uint64_t>(limit, decider.accounts()));
    co_await pipeline::write_rows(context, steps.write_row, workers);
  }
  if (context.error()) {
    enter(RunProgress::Phase::Finished);
    co_return tl::unexpected(*context.error());
  }
  const auto& counters = context.counters();
  if (context.stopping()) co_return counters;  // the caller reports how far the run got
  enter(RunProgress::Phase::Finished);
  log->info("Backfill finished: {} processed, {} inserted, {} failed", counters.processed, counters.inserted,
            counters.failed);
  co_return counters;
}

}  // namespace ds::backfill
