#include "backfill/pipeline/row_writer.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"

namespace ds::backfill::pipeline {
namespace asio = boost::asio;
namespace {

// Each account of a mint takes a ticket for its address in file order (before its write first
// waits); its write waits until every earlier ticket of that address has ended. Only addresses
// with a write under way or waiting are kept.
class AddressTurns {
 public:
  explicit AddressTurns(asio::any_io_executor executor) : turn_ended_(std::move(executor), unused_mutex_) {}

  // Hands the address's turn on when it goes, on every path of the write.
  class Ticket {
   public:
    Ticket(AddressTurns& turns, std::string address, std::uint64_t number)
        : turns_(turns), address_(std::move(address)), number_(number) {}
    Ticket(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { turns_.end_turn(address_); }

    // Waits until every earlier ticket of the address has ended.
    asio::awaitable<void> wait_for_turn() {
      for (;;) {
        if (turns_.serving(address_) == number_) co_return;
        const auto seen = turns_.turn_ended_.generation();
        const bool woken = co_await turns_.turn_ended_.wait(seen);
        if (!woken) co_return;  // the loop is stopping
      }
    }

   private:
    AddressTurns& turns_;
    std::string address_;
    std::uint64_t number_;
  };

  Ticket take(const std::string& address) {
    auto& turn = turns_[address];
    return Ticket(*this, address, turn.issued++);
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

// Lets one worker at a time read the next row and wait for its bytes to fit the budget, so that
// at most one row is held beyond it while it waits.
class ReadingTurn {
 public:
  explicit ReadingTurn(asio::any_io_executor executor) : freed_(std::move(executor), unused_mutex_) {}

  // Takes the turn; false when the loop is stopping. A Held gives it back.
  asio::awaitable<bool> take() {
    while (taken_) {
      const bool woken = co_await freed_.wait(freed_.generation());
      if (!woken) co_return false;
    }
    taken_ = true;
    co_return true;
  }

  // Gives the taken turn back when it goes.
  class Held {
   public:
    explicit Held(ReadingTurn& turn) : turn_(turn) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      turn_.taken_ = false;
      turn_.freed_.notify();
    }

   private:
    ReadingTurn& turn_;
  };

 private:
  bool taken_ = false;
  std::mutex unused_mutex_;  // the run is one thread; Broadcast wants a lock all the same
  Broadcast freed_;
};

// The write of one row, which the caller keeps alive until it ends. Everything before the first
// wait runs as the task starts, so tickets are taken in file order.
asio::awaitable<TaskResult> write_one(const RowWrite& write_row, AddressTurns& turns, const OwnedRow& row) {
  auto ticket = turns.take(row.address);
  co_await ticket.wait_for_turn();
  auto written = co_await write_row(row.view());
  if (!written) co_return TaskResult{Outcome::Failed, std::move(written.error())};
  co_return TaskResult{Outcome::Written, std::nullopt, *written};
}

// Takes the next record in its reading turn, and writes it once its bytes fit the budget, unless
// the run began to end meanwhile. The row's write starts (and takes its address's ticket) before
// the next worker's turn does, so tickets still follow file order.
asio::awaitable<void> worker(WriteContext& context, const RowWrite& write_row, AddressTurns& turns,
                             ReadingTurn& reading) {
  for (;;) {
    if (context.turn_due()) co_await let_event_loop_turn();
    std::optional<OwnedRow> row;
    WriteBudget::Lease held;
    {
      const bool taken = co_await reading.take();
      if (!taken) break;
      const ReadingTurn::Held turn(reading);
      row = context.next_row();
      if (!row) break;
      held = co_await context.budget().take(row->held_bytes() * kRowWriteCopies);
      if (held.bytes() == 0 || context.ending()) break;
    }
    auto result = co_await write_one(write_row, turns, *row);
    held.release();
    context.record(result, row->address);
  }
}

}  // namespace

asio::awaitable<void> write_rows(WriteContext& context, const RowWrite& write_row, std::size_t workers) {
  auto executor = co_await asio::this_coro::executor;
  AddressTurns turns(executor);
  ReadingTurn reading(executor);
  std::size_t running = workers;
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(executor, worker(context, write_row, turns, reading), [&](std::exception_ptr e) {
      context.end_with(e);
      if (--running == 0) all_done.cancel();
    });
  }
  while (running > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace ds::backfill::pipeline
