#include "backfill/run.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "backfill/pipeline/account_handoff.hpp"
#include "backfill/pipeline/batch_writer.hpp"
#include "backfill/pipeline/row_writer.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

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

constexpr const char* kFetchFailed = "failed to fetch program accounts for vmx_token_2022";

// Hands the prune the addresses of the rows in the spill file, in file order.
db::KeptAddresses kept_addresses(pipeline::SpillReader& spill) {
  db::KeptAddresses kept;
  kept.rewind = [&spill]() -> Result<void> {
    spill.rewind();
    return {};
  };
  kept.next = [&spill](std::vector<std::string>& out, std::size_t most) -> Result<bool> {
    for (std::size_t added = 0; added < most;) {
      auto record = spill.next();
      if (!record) return tl::unexpected(std::move(record.error()));
      if (!*record) return false;
      if ((*record)->kind != pipeline::SpillRecord::Kind::Row) continue;
      out.emplace_back((*record)->address.to_base58().view());
      ++added;
    }
    return true;
  };
  return kept;
}

}  // namespace

void wire_dry_run_writes(BackfillSteps& steps) {
  steps.write_row = [](const db::MintAccountRow&) -> asio::awaitable<Result<std::uint64_t>> { co_return 1; };
  steps.write_batch = [](std::span<const db::MintAccountRow> rows) -> asio::awaitable<db::BatchOutcome> {
    co_return db::BatchOutcome{std::vector<Result<void>>(rows.size()), rows.size()};
  };
}

std::filesystem::path default_spill_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

std::chrono::milliseconds fetch_retry_pause(std::uint64_t attempt, std::chrono::milliseconds first,
                                            std::chrono::milliseconds longest,
                                            std::optional<std::chrono::seconds> asked,
                                            std::chrono::milliseconds longest_asked) {
  if (asked) return std::min<std::chrono::milliseconds>(*asked, longest_asked);
  auto pause = first;
  for (std::uint64_t i = 1; i < attempt && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> spread(pause.count() * 3 / 4, pause.count());
  return std::chrono::milliseconds(spread(random));
}

asio::awaitable<Result<BackfillCounters>> run_backfill(const BackfillSteps& steps, RunOptions options) {
  auto log = log::logger(kLogTarget);
  const auto enter = [&](RunProgress::Phase phase) {
    if (options.progress != nullptr) options.progress->enter(phase);
  };
  enter(RunProgress::Phase::Fetching);

  // Read and decide: each account is decided as it arrives, and what the writes need waits on disk.
  auto spill = pipeline::SpillWriter::create(options.spill_directory);
  if (!spill) co_return tl::unexpected(std::move(spill.error()));
  pipeline::AccountDecider decider(steps.decode_metadata, steps.read_version, *spill, options.progress);
  std::optional<std::string> cursor;  // the page to ask for; nothing: the first (or the only) one
  std::optional<std::uint64_t> slot;
  std::uint64_t retries = 0;  // further attempts made, over the whole fetch
  std::uint64_t failures_in_a_row = 0;
  std::uint64_t parts = 0;  // calls that brought their accounts (pages, or the one call)
  asio::steady_timer pause_timer(co_await asio::this_coro::executor);
  // Reading the reply and deciding its accounts run side by side: the reader hands the accounts
  // over in blocks to a thread of the decider's own, for every call of the query.
  pipeline::AccountHandoff handoff;
  std::optional<Error> spill_error;  // the decider's thread writes it; read once the hand-off is drained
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
  for (;;) {
    // The decider is idle between calls (the hand-off was drained), so its mark is where the
    // call's accounts begin.
    const auto before = decider.mark();
    FetchOutcome fetched = FetchedPart{};
    try {
      fetched = co_await steps.fetch_accounts(cursor, sink);
    } catch (const SpillFailed&) {
      // A fetch that lets the sink's exception out ends the same way as one that turns it into an error.
    }
    // Every account of the call decided; the reader's thread is done with the hand-off.
    if (!handoff.drain()) deciding.finish();
    if (spill_error) co_return tl::unexpected(std::move(*spill_error));
    if (fetched) {
      failures_in_a_row = 0;
      if (!slot && fetched->slot) {
        slot = fetched->slot;
        if (options.progress != nullptr) options.progress->context_slot = slot;
      }
      ++parts;
      if (!fetched->next_cursor) break;
      if (fetched->next_cursor == cursor) {
        co_return tl::unexpected(Error("the node gave back the cursor it was asked with, so its pages would never end")
                                     .context(kFetchFailed));
      }
      cursor = std::move(fetched->next_cursor);
      continue;
    }
    auto& failure = fetched.error();
    const bool stopping = options.stop != nullptr && options.stop->load();
    if (!failure.transient || retries >= options.fetch_retries || stopping) {
      co_return tl::unexpected(std::move(failure.error).context(kFetchFailed));
    }
    // What the failed call brought goes: the next attempt brings it again.
    if (auto rewound = decider.rewind(before); !rewound) co_return tl::unexpected(std::move(rewound.error()));
    ++retries;
    ++failures_in_a_row;
    if (options.progress != nullptr) ++options.progress->node_retries;
    const auto pause = fetch_retry_pause(failures_in_a_row, options.first_retry_pause, options.longest_retry_pause,
                                         failure.pause, options.longest_asked_pause);
    log->warn("the node call failed ({}); trying again in {} (retry {} of {})", failure.error.one_line(),
              seconds_text(pause), retries, options.fetch_retries);
    pause_timer.expires_after(pause);
    co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  deciding.finish();
  auto reader = std::move(*spill).finish();
  if (!reader) co_return tl::unexpected(std::move(reader.error()));
  if (options.paged) {
    log->info("Fetched {} program accounts in {} pages{}", decider.accounts(), parts,
              slot ? fmt::format(" (the first at slot {})", *slot) : std::string());
  } else {
    log->info("Fetched {} program accounts", decider.accounts());
  }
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
  log->info("Backfill finished: {} processed, {} inserted, {} failed", counters.processed, counters.inserted,
            counters.failed);

  if (options.prune) {
    if (counters.failed > 0) {
      log->warn("not pruning: {} accounts failed, so the rows of their mints might be taken for closed ones",
                counters.failed);
    } else {
      enter(RunProgress::Phase::Pruning);
      auto pruned = co_await steps.prune(kept_addresses(*reader));
      if (!pruned) {
        enter(RunProgress::Phase::Finished);
        co_return tl::unexpected(std::move(pruned.error()));
      }
      if (options.stop != nullptr && options.stop->load()) co_return counters;
      if (pruned->deleted) {
        log->info("Pruned {} rows of mints the reply did not hold ({} rows were in the table)", pruned->stale_rows,
                  pruned->table_rows);
      } else {
        log->warn(
            "not pruning: {} of the {} rows in the table are of mints the reply did not hold, more than "
            "--prune-limit {}% allows; nothing was deleted",
            pruned->stale_rows, pruned->table_rows, options.prune_limit_percent);
      }
      if (options.progress != nullptr) options.progress->pruned = pruned->deleted ? pruned->stale_rows : 0;
    }
  }
  enter(RunProgress::Phase::Finished);
  co_return counters;
}

}  // namespace ds::backfill
