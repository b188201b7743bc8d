#include "backfill/run.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include "backfill/pipeline/batch_writer.hpp"
#include "backfill/pipeline/row_writer.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "common/logging.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

// Thrown by the sink to stop the read when the spill file cannot take an account; the run then
// reports the spill file's error rather than the failed read it caused.
struct SpillFailed : std::runtime_error {
  SpillFailed() : std::runtime_error("the spill file cannot take the account") {}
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
  std::optional<Error> spill_error;
  const AccountSink sink = [&](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
    if (auto decided = decider.decide(address, data); !decided) {
      spill_error = std::move(decided.error());
      throw SpillFailed();
    }
  };
  Result<void> fetched;
  try {
    fetched = co_await steps.fetch_accounts(sink);
  } catch (const SpillFailed&) {
    // A fetch that lets the sink's exception out ends the same way as one that turns it into an error.
  }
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
