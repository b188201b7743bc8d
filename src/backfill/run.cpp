#include "backfill/run.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include "common/broadcast.hpp"
#include "common/logging.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

enum class Outcome { Written, Skipped, Failed };

// The words of an exception a step let out.
Error error_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& thrown) {
    return Error(thrown.what());
  } catch (...) {
    return Error("an exception of an unknown type");
  }
}

struct TaskResult {
  Outcome outcome;
  std::optional<Error> error;
};

// What an account becomes before it is written: nothing (skipped), an error, or its row's values.
struct DecodedAccount {
  chain::PubkeyText address;
  std::optional<boost::json::value> document;
  std::int16_t version = 0;
  std::optional<TaskResult> finished;  // set when the account is skipped or failed already
};

// The part of an account's road before the write. The JSON document is built in
// `document_memory`, which must outlive its use.
DecodedAccount decode_account(const BackfillSteps& steps, const chain::Pubkey& pubkey,
                              std::span<const std::uint8_t> data, boost::json::storage_ptr document_memory) {
  DecodedAccount decoded{pubkey.to_base58(), std::nullopt, 0, std::nullopt};
  auto record = steps.decode_metadata(data, decoded.address.view());
  if (!record) {
    decoded.finished = TaskResult{Outcome::Skipped, std::nullopt};
    return decoded;
  }
  auto document = ledger::to_json(*record, std::move(document_memory));
  if (!document) {
    decoded.finished = TaskResult{
        Outcome::Failed, std::move(document.error()).context("failed to convert token metadata to json value")};
    return decoded;
  }
  decoded.document = std::move(*document);
  const auto version = steps.read_version(data);
  decoded.version = version ? static_cast<std::int16_t>(*version) : std::int16_t{0};
  return decoded;
}

// Per-row mode writes the accounts of one address one after the other, in list order, so that the
// later account's row is the one that stays, as in batch mode. Each account of a mint takes a ticket
// for its address in list order (before its task first waits); its write waits until every earlier
// ticket of that address is done. Only addresses with a write under way or waiting are kept.
class AddressTurns {
 public:
  explicit AddressTurns(asio::any_io_executor executor) : turn_ended_(std::move(executor), unused_mutex_) {}

  // Hands the address's next turn back until it is released, on every path of the task.
  class Ticket {
   public:
    Ticket(AddressTurns& turns, std::string address, std::uint64_t number)
        : turns_(&turns), address_(std::move(address)), number_(number) {}
    Ticket(Ticket&& other) noexcept
        : turns_(std::exchange(other.turns_, nullptr)), address_(std::move(other.address_)), number_(other.number_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (turns_ != nullptr) turns_->end_turn(address_);
    }

    // Waits until every earlier ticket of the address has ended.
    asio::awaitable<void> wait_for_turn() {
      for (;;) {
        if (turns_->serving(address_) == number_) co_return;
        const auto seen = turns_->turn_ended_.generation();
        const bool woken = co_await turns_->turn_ended_.wait(seen);
        if (!woken) co_return;  // the loop is stopping
      }
    }

   private:
    AddressTurns* turns_;
    std::string address_;
    std::uint64_t number_;
  };

  Ticket take(std::string_view address) {
    auto& turn = turns_[std::string(address)];
    return Ticket(*this, std::string(address), turn.issued++);
  }

 private:
  struct Turn {
    std::uint64_t issued = 0;   // tickets taken
    std::uint64_t serving = 0;  // tickets ended: the one whose turn it is
  };

  std::uint64_t serving(const std::string& address) const { return turns_.at(address).serving; }

  void end_turn(const std::string& address) {
    const auto at = turns_.find(address);
    if (++at->second.serving == at->second.issued) turns_.erase(at);
    turn_ended_.notify();
  }

  std::unordered_map<std::string, Turn> turns_;
  std::mutex unused_mutex_;  // the run is one thread; Broadcast wants a lock all the same
  Broadcast turn_ended_;
};

// The road of one account. `data` is owned by the task and freed when it ends. Everything before
// the first wait runs as the task starts, so tickets are taken in list order.
asio::awaitable<TaskResult> process_account(const BackfillSteps& steps, AddressTurns& turns, chain::Pubkey pubkey,
                                            std::pmr::vector<std::uint8_t> data,
                                            boost::json::storage_ptr document_memory) {
  auto decoded = decode_account(steps, pubkey, data, std::move(document_memory));
  if (decoded.finished) co_return std::move(*decoded.finished);
  auto ticket = turns.take(decoded.address.view());
  co_await ticket.wait_for_turn();
  auto written = co_await steps.write_row(decoded.address.view(), data, *decoded.document, decoded.version);
  if (!written) co_return TaskResult{Outcome::Failed, std::move(written.error())};
  co_return TaskResult{Outcome::Written, std::nullopt};
}

struct RunState {
  const BackfillSteps& steps;
  FetchedAccounts& accounts;
  std::size_t next = 0;
  BackfillCounters counters;
  std::shared_ptr<spdlog::logger> log;
  RunProgress* progress = nullptr;
  const std::atomic<bool>* stop = nullptr;
  // A step threw: nothing new starts, and the run ends with the first such error.
  std::exception_ptr first_exception;

  [[nodiscard]] bool stopping() const { return stop != nullptr && stop->load(); }
  // No new account is taken and no new write starts.
  [[nodiscard]] bool ending() const { return stopping() || first_exception != nullptr; }
  void note_exception(std::exception_ptr e) {
    if (e && !first_exception) first_exception = std::move(e);
  }

  // Only the run's own thread calls this, between awaits, so the counters need no lock.
  void record(TaskResult result) {
    ++counters.processed;
    switch (result.outcome) {
      case Outcome::Failed:
        ++counters.failed;
        log->warn("failed processing account: {}", result.error->message());
        break;
      case Outcome::Written: ++counters.inserted; break;
      case Outcome::Skipped: ++counters.skipped; break;
    }
    if (progress != nullptr) progress->counters = counters;
    if (counters.processed % 100 == 0) {
      log->info("progress: {}/{} processed, {} inserted, {} failed", counters.processed, counters.total,
                counters.inserted, counters.failed);
    }
  }
};

// One of `limit` workers pulling from the shared cursor: tasks start in list order, and each result
// is recorded the moment its task ends, so results are counted in completion order.
// A run without a database (a dry run) never waits, so its loops would hold the event loop, and
// with it the status line's ticks, until the end: every few thousand accounts they let it turn.
constexpr std::size_t kAccountsBetweenYields = 4096;

asio::awaitable<void> let_event_loop_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Each worker takes the next account only after its last wait, so what it checked is what it uses.
asio::awaitable<void> worker(RunState& state, AddressTurns& turns) {
  // Each account's document is built in this buffer (spilling to the heap only when it outgrows
  // it), instead of a few dozen small heap blocks per row.
  std::array<unsigned char, 4096> document_buffer;
  std::size_t since_yield = 0;
  for (;;) {
    if (++since_yield == kAccountsBetweenYields) {
      since_yield = 0;
      co_await let_event_loop_turn();
    }
    if (state.ending() || state.next >= state.accounts.size()) break;
    auto& account = state.accounts[state.next++];
    boost::json::monotonic_resource document_memory(document_buffer.data(), document_buffer.size());
    auto result =
        co_await process_account(state.steps, turns, account.pubkey, std::move(account.data), &document_memory);
    state.record(std::move(result));
  }
}

// Batch mode. A row waiting to be written, with its own copy of what the write borrows.
struct PendingRow {
  std::string address;
  std::string document;
  std::pmr::vector<std::uint8_t> data;
  std::int16_t version = 0;
  std::uint32_t accounts = 1;  // the accounts of the reply this row stands for
};
using Batch = std::vector<PendingRow>;

// Gathers rows into batches, one lane per writer. An address always goes to the same lane, and a
// lane writes its batches one after the other, so the later of two accounts of one address is
// written last. Besides the batches being written and filled, at most one full batch per lane
// waits, counted over all lanes: a lane whose queue is long does not hold up decoding while
// another lane has nothing to write.
class BatchWriter {
 public:
  BatchWriter(RunState& state, asio::any_io_executor executor, std::size_t lanes, std::size_t batch_size)
      : state_(state),
        executor_(std::move(executor)),
        lanes_(lanes),
        batch_size_(batch_size),
        progress_(executor_, unused_mutex_) {
    for (auto& lane : lanes_) lane.filling.reserve(std::min(batch_size_, kLargestReserve));
  }

  asio::awaitable<void> add(PendingRow row) {
    auto& lane = lanes_[std::hash<std::string_view>{}(row.address) % lanes_.size()];
    if (auto at = lane.position.find(row.address); at != lane.position.end()) {
      auto& earlier = lane.filling[at->second];
      row.accounts += earlier.accounts;
      // The later account's row takes the earlier one's place; the key viewed the old text.
      earlier = std::move(row);
      lane.position.erase(at);
      lane.position.emplace(earlier.address, static_cast<std::size_t>(&earlier - lane.filling.data()));
      co_return;
    }
    lane.filling.push_back(std::move(row));
    lane.position.emplace(lane.filling.back().address, lane.filling.size() - 1);
    if (lane.filling.size() < batch_size_) co_return;
    enqueue(lane);
    // Let the writers send what they have before more is decoded.
    co_await asio::post(executor_, asio::use_awaitable);
    // A stopped or failed run drops what waits, so the wait ends with it.
    while (queued_ > lanes_.size() && !state_.ending()) co_await progress_.wait(progress_.generation());
  }

  // Writes what is left (unless the run is ending) and waits for every lane; a writer's exception
  // is left in the run state.
  asio::awaitable<void> finish() {
    for (auto& lane : lanes_) {
      if (!lane.filling.empty() && !state_.ending()) enqueue(lane);
    }
    while (std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& lane) { return lane.writing; })) {
      co_await progress_.wait(progress_.generation());
    }
  }

 private:
  // A batch can be as large as the whole reply; its room grows with it beyond this.
  static constexpr std::size_t kLargestReserve = 65536;

  struct Lane {
    Batch filling;
    std::unordered_map<std::string_view, std::size_t> position;  // address -> row in `filling`
    std::deque<Batch> queued;
    bool writing = false;
  };

  void enqueue(Lane& lane) {
    lane.queued.push_back(std::move(lane.filling));
    ++queued_;
    lane.filling = Batch();
    lane.filling.reserve(std::min(batch_size_, kLargestReserve));
    lane.position.clear();
    if (lane.writing) return;
    lane.writing = true;
    asio::co_spawn(executor_, write_lane(lane), asio::detached);
  }

  // Writes the lane's batches until none waits or the run ends; then the lane is free again, on
  // every path (a writer that throws included), so finish() never waits for it in vain.
  asio::awaitable<void> write_lane(Lane& lane) {
    try {
      co_await write_queued(lane);
    } catch (...) {
      state_.note_exception(std::current_exception());
    }
    if (state_.ending()) {
      queued_ -= lane.queued.size();
      lane.queued.clear();
    }
    lane.writing = false;
    progress_.notify();
  }

  asio::awaitable<void> write_queued(Lane& lane) {
    while (!lane.queued.empty() && !state_.ending()) {
      const Batch batch = std::move(lane.queued.front());
      lane.queued.pop_front();
      --queued_;
      progress_.notify();
      std::vector<db::MintAccountRow> rows;
      rows.reserve(batch.size());
      for (const auto& row : batch) rows.push_back({row.address, row.version, row.data, row.document});
      auto outcomes = co_await state_.steps.write_batch(rows);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // A writer owes one outcome per row; a row it left out did not get written.
        const TaskResult result =
            i >= outcomes.size() ? TaskResult{Outcome::Failed, Error("the batch writer gave no outcome for the row")}
            : outcomes[i]        ? TaskResult{Outcome::Written, std::nullopt}
                                 : TaskResult{Outcome::Failed, outcomes[i].error()};
        for (std::uint32_t k = 0; k < batch[i].accounts; ++k) state_.record(result);
      }
    }
  }

  RunState& state_;
  asio::any_io_executor executor_;
  std::vector<Lane> lanes_;
  std::size_t batch_size_;
  std::size_t queued_ = 0;   // full batches waiting, in every lane
  std::mutex unused_mutex_;  // the run is one thread; Broadcast wants a lock all the same
  Broadcast progress_;       // a batch left a queue, or a lane finished
};

asio::awaitable<void> decode_into(RunState& state, BatchWriter& writer) {
  std::array<unsigned char, 4096> document_buffer;
  std::size_t decoded_count = 0;
  for (auto& account : state.accounts) {
    if (++decoded_count % kAccountsBetweenYields == 0) co_await let_event_loop_turn();
    if (state.ending()) break;
    boost::json::monotonic_resource document_memory(document_buffer.data(), document_buffer.size());
    auto decoded = decode_account(state.steps, account.pubkey, account.data, &document_memory);
    if (decoded.finished) {
      state.record(std::move(*decoded.finished));
      continue;
    }
    std::string document;
    try {
      document = boost::json::serialize(*decoded.document);
    } catch (const std::exception& e) {
      state.record({Outcome::Failed, Error(e.what()).context("failed to serialize token metadata json")});
      continue;
    }
    // A named row: GCC 12 destroys a temporary in a co_await expression twice.
    PendingRow row{std::string(decoded.address.view()), std::move(document), std::move(account.data), decoded.version,
                   1};
    co_await writer.add(std::move(row));
  }
}

// Decodes every account in list order and hands its row to the batch writer. The writer's lanes
// refer to it, so it waits for them on every path, also when a step throws.
asio::awaitable<void> run_in_batches(RunState& state, std::size_t lanes, std::size_t batch_size) {
  BatchWriter writer(state, co_await asio::this_coro::executor, lanes, batch_size);
  try {
    co_await decode_into(state, writer);
  } catch (...) {
    state.note_exception(std::current_exception());
  }
  co_await writer.finish();
}

}  // namespace

void wire_dry_run_writes(BackfillSteps& steps) {
  steps.write_row = [](std::string_view, std::span<const std::uint8_t>, const boost::json::value&,
                       std::int16_t) -> asio::awaitable<Result<void>> { co_return Result<void>{}; };
  steps.write_batch = [](std::span<const db::MintAccountRow> rows) -> asio::awaitable<std::vector<Result<void>>> {
    co_return std::vector<Result<void>>(rows.size());
  };
}

asio::awaitable<Result<BackfillCounters>> run_backfill(const BackfillSteps& steps, RunOptions options) {
  auto log = log::logger(kLogTarget);
  const auto enter = [&](RunProgress::Phase phase) {
    if (options.progress == nullptr) return;
    options.progress->phase = phase;
    options.progress->phase_started = std::chrono::steady_clock::now();
  };
  enter(RunProgress::Phase::Fetching);
  auto fetched = co_await steps.fetch_accounts();
  if (!fetched)
    co_return tl::unexpected(std::move(fetched.error()).context("failed to fetch program accounts for vmx_token_2022"));

  auto accounts = std::move(*fetched);
  log->info("Fetched {} program accounts", accounts.size());
  RunState state{steps, accounts, 0, {}, log, options.progress, options.stop, nullptr};
  state.counters.total = accounts.size();
  if (options.progress != nullptr) options.progress->counters = state.counters;
  enter(RunProgress::Phase::Writing);

  const std::uint64_t limit = std::max<std::uint64_t>(options.concurrency, 1);
  if (options.batch_size > 0) {
    const auto lanes = static_cast<std::size_t>(std::min<std::uint64_t>(limit, db::kMaxPoolConnections));
    const auto batch_size = static_cast<std::size_t>(std::min<std::uint64_t>(options.batch_size, SIZE_MAX));
    co_await run_in_batches(state, lanes, batch_size);
  }
  const auto workers =
      options.batch_size > 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(limit, accounts.size()));
  if (workers > 0) {
    auto executor = co_await asio::this_coro::executor;
    AddressTurns turns(executor);
    std::size_t running = workers;
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < workers; ++i) {
      asio::co_spawn(executor, worker(state, turns), [&](std::exception_ptr e) {
        state.note_exception(std::move(e));
        if (--running == 0) all_done.cancel();
      });
    }
    while (running > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (state.first_exception) {
    enter(RunProgress::Phase::Finished);
    co_return tl::unexpected(error_of(state.first_exception).context("the run stopped on an unexpected error"));
  }

  if (state.stopping()) co_return state.counters;  // the caller reports how far the run got
  enter(RunProgress::Phase::Finished);
  log->info("Backfill finished: {} processed, {} inserted, {} failed", state.counters.processed,
            state.counters.inserted, state.counters.failed);
  co_return state.counters;
}

}  // namespace ds::backfill
