/*
 * Turns SIGINT, SIGTERM and, unless it was ignored at start, SIGHUP into an orderly end of the
 * process. A wait armed by listen() passes the first signal to on_signal(), which stops new
 * database work and starts a coroutine that gives running statements and the closing record a
 * limited time. That coroutine then calls end(), which tells the terminal how far the run got and
 * exits. A second signal during that time goes to end() directly.
 */
#include "backfill/interruption.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backfill/exit_status.hpp"
#include "backfill/progress_line.hpp"

namespace ds::backfill {
namespace asio = boost::asio;

Interruption::Interruption(asio::io_context& io, const RunProgress& progress)
    : io_(io), signals_(io, SIGINT, SIGTERM), progress_(progress) {
  // A run started under nohup (SIGHUP ignored) keeps running when its terminal goes.
  struct sigaction hangup {};
  // With a null new action sigaction only reads the disposition. It has to be read before add(),
  // which installs a handler in its place.
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) signals_.add(SIGHUP);
}

void Interruption::listen() {
  if (listening_) return;
  listening_ = true;
  signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) {
    // A signal set wait fires once, so the flag is cleared even when pause() cancelled it;
    // otherwise listen() could not arm another.
    listening_ = false;
    if (ec) return;
    // end() does not return, so the later signal sets the status: SIGINT followed by SIGTERM gives
    // 143, not 130.
    if (signalled_ != 0) end(signal_number);
    on_signal(signal_number);
    listen();
  });
}

void Interruption::pause() { signals_.cancel(); }

void Interruption::on_signal(int signal_number) {
  signalled_ = signal_number;
  stop_ = true;
  if (pool_) pool_->stop_lending();
  asio::co_spawn(
      io_,
      [this, signal_number]() -> asio::awaitable<void> {
        const auto deadline = std::chrono::steady_clock::now() + kStatementGrace;
        asio::steady_timer tick(io_);
        // Without a pool there is nothing to wait for; otherwise the count is polled every 20 ms
        // until it is zero or the deadline passes.
        while (pool_ && pool_->statements_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
          tick.expires_after(std::chrono::milliseconds(20));
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (before_exit_) {
          using namespace asio::experimental::awaitable_operators;
          tick.expires_after(kRecordGrace);
          // Whichever finishes first cancels the other, so a stuck record cannot hold up the exit
          // beyond kRecordGrace.
          co_await (before_exit_(exit_code(interrupted_by(signal_number))) ||
                    tick.async_wait(asio::as_tuple(asio::use_awaitable)));
        }
        end(signal_number);
      },
      asio::detached);
}

void Interruption::end(int signal_number) const {
  // _Exit below does not flush stdio buffers, so buffered output would be lost without this.
  std::fflush(stdout);
  if (::isatty(STDERR_FILENO) != 0) {
    std::string line;
    const auto& counts = progress_.counts;
    switch (progress_.phase) {
      case Phase::Starting: line = "Interrupted before the node was asked for accounts"; break;
      case Phase::Fetching:
        line = fmt::format("Interrupted while fetching: {} accounts received ({} mints), nothing written",
                           grouped(progress_.decided.accounts()), grouped(progress_.decided.mints()));
        break;
      case Phase::Writing:
      case Phase::Finished:
        line = fmt::format("Interrupted: {}/{} processed, {} written, {} skipped, {} failed; no new write was started",
                           grouped(counts.processed()), grouped(counts.total), grouped(counts.written),
                           grouped(counts.skipped), grouped(counts.failed));
        break;
      case Phase::Pruning:
        line = fmt::format("Interrupted while pruning: {} written, {} skipped; nothing was pruned",
                           grouped(counts.written), grouped(counts.skipped));
        break;
      case Phase::Verifying:
        line = fmt::format("Interrupted while verifying: {} of {} rows compared; nothing was written",
                           grouped(progress_.rows_compared), grouped(progress_.decided.mints()));
        break;
    }
    // Clears whatever the status line showed.
    const auto text = fmt::format("\r\x1b[2K{}\n", line);
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  }
  const int status = exit_code(interrupted_by(signal_number));
  if (on_exit_) on_exit_(status);
  // Runs no destructors or atexit handlers, so anything that must happen before the end belongs in
  // on_exit_.
  std::_Exit(status);
}

}  // namespace ds::backfill
