#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backfill/pipeline/run_progress.hpp"
#include "backfill/progress_line.hpp"
#include "common/logging.hpp"

namespace ds::backfill {

/// The live status line on standard error, for a person at a terminal. Log lines written to the
/// same terminal hide it first (log::TerminalOverlay), and the next tick draws it again. Thread-safe.
class TerminalStatus final : public log::TerminalOverlay {
 public:
  /// The status line when standard error is a terminal; nothing otherwise (a pipe, a file, a
  /// scheduler), in which case the command's output is what it always was. Colours unless NO_COLOR
  /// is set and not empty.
  [[nodiscard]] static std::shared_ptr<TerminalStatus> open();

  /// Draws `snapshot`, fitted to the terminal's width.
  void draw(const ProgressSnapshot& snapshot);
  void hide() override;
  /// Replaces the status line for good (nothing is drawn afterwards) with the summary line of
  /// `summary`, fitted to the terminal's width.
  void finish(const ProgressSnapshot& summary);

  [[nodiscard]] bool color() const noexcept { return color_; }

 private:
  explicit TerminalStatus(bool color) : color_(color) {}
  void write(std::string_view text);

  const bool color_;
  std::mutex mutex_;
  bool shown_ = false;
  bool finished_ = false;
};

/// Redraws a TerminalStatus from a RunProgress a few times a second, on the run's event loop.
class StatusTicker {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(200);

  StatusTicker(boost::asio::io_context& io, std::shared_ptr<TerminalStatus> status, const RunProgress& progress);

  /// Draws now and then every kInterval until stop(); the ticks keep the event loop busy.
  void start();
  void stop();

  /// What the status line shows for `progress` now.
  [[nodiscard]] static ProgressSnapshot snapshot(const RunProgress& progress);

 private:
  void tick();

  boost::asio::steady_timer timer_;
  std::shared_ptr<TerminalStatus> status_;
  const RunProgress& progress_;
  bool running_ = false;
};

}  // namespace ds::backfill
