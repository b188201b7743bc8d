#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "backfill/pipeline/run_progress.hpp"
#include "db/pg_pool.hpp"

namespace ds::backfill {

/// Ends the process on SIGINT, SIGTERM or SIGHUP (the terminal it ran in was closed; not when the
/// command was started with SIGHUP ignored, as by nohup) the way an operator expects: no new write starts, the
/// statements already sent are answered (for at most kStatementGrace), and then the process exits with 128 + the
/// signal's number. When standard error is a terminal, one line says how far the run got. A second signal ends the
/// process at once.
class Interruption {
 public:
  /// Takes SIGINT, SIGTERM and SIGHUP over from now on; they are acted on while listen()ing.
  /// `progress` must outlive the object.
  Interruption(boost::asio::io_context& io, const RunProgress& progress);

  /// Acts on the signals (one that came meanwhile included) while `io` runs. The wait keeps `io`
  /// busy: pause() ends it, so that `io` can run out of work.
  void listen();
  void pause();

  /// The pool whose statements are waited for, once there is one.
  void watch(std::shared_ptr<db::PgPool> pool) { pool_ = std::move(pool); }

  /// Called with the exit status just before the process ends on a signal (for the run report).
  void on_exit(std::function<void(int exit_status)> hook) { on_exit_ = std::move(hook); }

  /// Awaited with the exit status once the statements in flight are answered, before on_exit, for
  /// at most kRecordGrace (the end of the run's record). It must not need the watched pool, which
  /// lends nothing more by then.
  void before_exit(std::function<boost::asio::awaitable<void>(int exit_status)> hook) {
    before_exit_ = std::move(hook);
  }

  /// Stops new writes without a signal (the run lost its lease): the run winds down and returns as
  /// after a stop; the process does not end here.
  void request_stop() noexcept { stop_ = true; }

  /// Set when a signal came (or request_stop was called): the run starts no new write.
  [[nodiscard]] const std::atomic<bool>& stop_flag() const noexcept { return stop_; }

  static constexpr auto kStatementGrace = std::chrono::seconds(2);
  static constexpr auto kRecordGrace = std::chrono::seconds(2);

 private:
  void on_signal(int signal_number);
  [[noreturn]] void end(int signal_number) const;

  boost::asio::io_context& io_;
  boost::asio::signal_set signals_;
  const RunProgress& progress_;
  std::shared_ptr<db::PgPool> pool_;
  std::function<void(int)> on_exit_;
  std::function<boost::asio::awaitable<void>(int)> before_exit_;
  std::atomic<bool> stop_{false};
  bool listening_ = false;
  int signalled_ = 0;
};

}  // namespace ds::backfill
