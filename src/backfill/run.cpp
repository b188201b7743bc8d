#include "backfill/run.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "common/logging.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

enum class Outcome { Written, Skipped, Failed };

struct TaskResult {
  Outcome outcome;
  std::optional<Error> error;
};

// The road of one account. `data` is owned by the task and freed when it ends.
// The JSON document is built in `document_memory`, which outlives the task.
asio::awaitable<TaskResult> process_account(const BackfillSteps& steps, chain::Pubkey pubkey,
                                            std::pmr::vector<std::uint8_t> data,
                                            boost::json::storage_ptr document_memory) {
  const auto address = pubkey.to_base58();
  auto record = steps.decode_metadata(data, address.view());
  if (!record) co_return TaskResult{Outcome::Skipped, std::nullopt};

  auto document = ledger::to_json(*record, std::move(document_memory));
  if (!document) {
    co_return TaskResult{Outcome::Failed,
                         std::move(document.error()).context("failed to convert token metadata to json value")};
  }
  const auto version = steps.read_version(data);
  const std::int16_t stored_version = version ? static_cast<std::int16_t>(*version) : std::int16_t{0};

  auto written = co_await steps.write_row(address.view(), data, *document, stored_version);
  if (!written) co_return TaskResult{Outcome::Failed, std::move(written.error())};
  co_return TaskResult{Outcome::Written, std::nullopt};
}

struct RunState {
  const BackfillSteps& steps;
  FetchedAccounts& accounts;
  std::size_t next = 0;
  BackfillCounters counters;
  std::shared_ptr<spdlog::logger> log;

  // Only the run's own thread calls this, between awaits, so the counters need no lock.
  void record(TaskResult result) {
    ++counters.processed;
    switch (result.outcome) {
      case Outcome::Failed:
        ++counters.failed;
        log->warn("failed processing account: {}", result.error->message());
        break;
      case Outcome::Written: ++counters.inserted; break;
      case Outcome::Skipped: break;
    }
    if (counters.processed % 100 == 0) {
      log->info("progress: {}/{} processed, {} inserted, {} failed", counters.processed, counters.total,
                counters.inserted, counters.failed);
    }
  }
};

// One of `limit` workers pulling from the shared cursor: tasks start in list order, and each result
// is recorded the moment its task ends, so results are counted in completion order.
asio::awaitable<void> worker(RunState& state) {
  // Each account's document is built in this buffer (spilling to the heap only when it outgrows
  // it), instead of a few dozen small heap blocks per row.
  std::array<unsigned char, 4096> document_buffer;
  while (state.next < state.accounts.size()) {
    auto& account = state.accounts[state.next++];
    boost::json::monotonic_resource document_memory(document_buffer.data(), document_buffer.size());
    auto result = co_await process_account(state.steps, account.pubkey, std::move(account.data), &document_memory);
    state.record(std::move(result));
  }
}

}  // namespace

asio::awaitable<Result<BackfillCounters>> run_backfill(const BackfillSteps& steps, std::uint64_t concurrency) {
  auto log = log::logger(kLogTarget);
  auto fetched = co_await steps.fetch_accounts();
  if (!fetched)
    co_return tl::unexpected(std::move(fetched.error()).context("failed to fetch program accounts for vmx_token_2022"));

  auto accounts = std::move(*fetched);
  log->info("Fetched {} program accounts", accounts.size());
  RunState state{steps, accounts, 0, {}, log};
  state.counters.total = accounts.size();

  const std::uint64_t limit = std::max<std::uint64_t>(concurrency, 1);
  const auto workers = static_cast<std::size_t>(std::min<std::uint64_t>(limit, accounts.size()));
  if (workers > 0) {
    auto executor = co_await asio::this_coro::executor;
    std::size_t running = workers;
    std::exception_ptr first_exception;
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < workers; ++i) {
      asio::co_spawn(executor, worker(state), [&](std::exception_ptr e) {
        if (e && !first_exception) first_exception = e;
        if (--running == 0) all_done.cancel();
      });
    }
    while (running > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (first_exception) std::rethrow_exception(first_exception);
  }

  log->info("Backfill finished: {} processed, {} inserted, {} failed", state.counters.processed,
            state.counters.inserted, state.counters.failed);
  co_return state.counters;
}

}  // namespace ds::backfill
