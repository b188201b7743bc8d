#include "backfill/pipeline/batch_writer.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"

namespace ds::backfill::pipeline {
namespace asio = boost::asio;
namespace {

// A row waiting in a batch, how many accounts of the reply it stands for, and its share of the
// write budget, given back when its batch has been written (or dropped).
struct PendingRow {
  OwnedRow row;
  std::uint32_t accounts = 1;
  WriteBudget::Lease held;
};
using Batch = std::vector<PendingRow>;

// Gathers rows into batches, one lane per writer. An address always goes to the same lane, and a
// lane writes its batches one after the other, so the later of two accounts of one address is
// written last. A batch is cut at the batch size or once its rows hold `batch_bytes`, whichever
// comes first. Besides the batches being written and filled, at most one cut batch per lane waits,
// counted over all lanes: a lane whose queue is long does not hold up reading while another lane
// has nothing to write. And every row takes its bytes from the run's WriteBudget before it joins
// a lane, so all lanes together hold at most the budget, whatever the size of the accounts.
class BatchWriter {
 public:
  BatchWriter(WriteContext& context, const BatchWrite& write_batch, asio::any_io_executor executor, std::size_t lanes,
              std::size_t batch_size, std::size_t batch_bytes)
      : context_(context),
        write_batch_(write_batch),
        executor_(std::move(executor)),
        lanes_(lanes),
        batch_size_(batch_size),
        batch_bytes_(batch_bytes),
        progress_(executor_, unused_mutex_) {
    for (auto& lane : lanes_) lane.filling.reserve(std::min(batch_size_, kLargestReserve));
  }

  asio::awaitable<void> add(OwnedRow row) {
    const std::size_t bytes = row.held_bytes();
    auto held = co_await hold(bytes * kBatchWriteCopies);
    // A run that began to end meanwhile starts no new batch.
    if (held.bytes() == 0 || context_.ending()) co_return;
    PendingRow pending{std::move(row), 1, std::move(held)};
    auto& lane = lanes_[std::hash<std::string_view>{}(pending.row.address) % lanes_.size()];
    if (auto at = lane.position.find(pending.row.address); at != lane.position.end()) {
      auto& earlier = lane.filling[at->second];
      const std::size_t replaced_bytes = earlier.row.held_bytes();
      // The later account's row takes the earlier one's place, unless it would make the batch too
      // large: then the batch goes with the earlier row and the later one starts the next batch,
      // which the lane writes after it.
      if (lane.filling.size() == 1 || lane.filling_bytes - replaced_bytes + bytes <= batch_bytes_) {
        pending.accounts += earlier.accounts;
        lane.filling_bytes = lane.filling_bytes - replaced_bytes + bytes;
        earlier = std::move(pending);
        // The key viewed the old text.
        lane.position.erase(at);
        lane.position.emplace(earlier.row.address, static_cast<std::size_t>(&earlier - lane.filling.data()));
        co_return;
      }
    }
    bool cut = false;
    if (!lane.filling.empty() && lane.filling_bytes + bytes > batch_bytes_) {
      enqueue(lane);
      cut = true;
    }
    lane.filling.push_back(std::move(pending));
    lane.position.emplace(lane.filling.back().row.address, lane.filling.size() - 1);
    lane.filling_bytes += bytes;
    if (lane.filling.size() >= batch_size_ || lane.filling_bytes >= batch_bytes_) {
      enqueue(lane);
      cut = true;
    }
    if (!cut) co_return;
    // Let the writers send what they have before more is read.
    co_await asio::post(executor_, asio::use_awaitable);
    // A stopped or failed run drops what waits, so the wait ends with it.
    while (queued_ > lanes_.size() && !context_.ending()) co_await progress_.wait(progress_.generation());
  }

  // Writes what is left (unless the run is ending) and waits for every lane.
  asio::awaitable<void> finish() {
    for (auto& lane : lanes_) {
      if (!lane.filling.empty() && !context_.ending()) enqueue(lane);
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
    std::size_t filling_bytes = 0;                               // what the rows of `filling` hold
    std::unordered_map<std::string_view, std::size_t> position;  // address -> row in `filling`
    std::deque<Batch> queued;
    bool writing = false;
  };

  // Takes `bytes` of the budget. What the lanes gather holds budget too, and only a write gives
  // any back: while the bytes do not fit, the fullest batch goes now instead of waiting for rows
  // that could not join it.
  asio::awaitable<WriteBudget::Lease> hold(std::size_t bytes) {
    auto& budget = context_.budget();
    WriteBudget::Lease lease;
    while (!budget.try_take(bytes, lease)) {
      Lane* fullest = nullptr;
      for (auto& lane : lanes_) {
        if (!lane.filling.empty() && (fullest == nullptr || lane.filling_bytes > fullest->filling_bytes)) {
          fullest = &lane;
        }
      }
      if (fullest != nullptr) enqueue(*fullest);
      const bool woken = co_await budget.given_back();
      if (!woken) break;
    }
    co_return lease;
  }

  void enqueue(Lane& lane) {
    lane.queued.push_back(std::move(lane.filling));
    ++queued_;
    lane.filling = Batch();
    lane.filling.reserve(std::min(batch_size_, kLargestReserve));
    lane.filling_bytes = 0;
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
      context_.end_with(std::current_exception());
    }
    if (context_.ending()) {
      queued_ -= lane.queued.size();
      lane.queued.clear();
    }
    lane.writing = false;
    progress_.notify();
  }

  asio::awaitable<void> write_queued(Lane& lane) {
    while (!lane.queued.empty() && !context_.ending()) {
      const Batch batch = std::move(lane.queued.front());
      lane.queued.pop_front();
      --queued_;
      progress_.notify();
      std::vector<db::MintAccountRow> rows;
      rows.reserve(batch.size());
      for (const auto& pending : batch) rows.push_back(pending.row.view());
      const auto written = co_await write_batch_(rows);
      const auto& outcomes = written.rows;
      context_.record_changed(written.changed);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // A writer owes one outcome per row; a row it left out did not get written.
        const TaskResult result =
            i >= outcomes.size() ? TaskResult{Outcome::Failed, Error("the batch writer gave no outcome for the row")}
            : outcomes[i]        ? TaskResult{Outcome::Written, std::nullopt}
                                 : TaskResult{Outcome::Failed, outcomes[i].error()};
        for (std::uint32_t k = 0; k < batch[i].accounts; ++k) context_.record(result, batch[i].row.address);
      }
    }
  }

  WriteContext& context_;
  const BatchWrite& write_batch_;
  asio::any_io_executor executor_;
  std::vector<Lane> lanes_;
  std::size_t batch_size_;
  std::size_t batch_bytes_;
  std::size_t queued_ = 0;   // full batches waiting, in every lane
  std::mutex unused_mutex_;  // the run is one thread; Broadcast wants a lock all the same
  Broadcast progress_;       // a batch left a queue, or a lane finished
};

// Reads every row in file order and hands it to the batch writer.
asio::awaitable<void> read_into(WriteContext& context, BatchWriter& writer) {
  for (;;) {
    if (context.turn_due()) co_await let_event_loop_turn();
    auto row = context.next_row();
    if (!row) break;
    co_await writer.add(std::move(*row));
  }
}

}  // namespace

asio::awaitable<void> write_batches(WriteContext& context, const BatchWrite& write_batch, std::size_t lanes,
                                    std::size_t batch_size, std::size_t batch_bytes) {
  // The lanes refer to the writer, so it waits for them on every path, also when a step throws.
  BatchWriter writer(context, write_batch, co_await asio::this_coro::executor, lanes, batch_size, batch_bytes);
  try {
    co_await read_into(context, writer);
  } catch (...) {
    context.end_with(std::current_exception());
  }
  co_await writer.finish();
}

}  // namespace ds::backfill::pipeline
