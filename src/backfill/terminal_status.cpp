/*
 * Keeps one self-overwriting line on standard error that shows how a run is going. A timer on the
 * event loop turns the run's counters into a snapshot, which is rendered and drawn over the line
 * before. Drawing, hiding and finishing share two flags under one mutex, so a log line can clear
 * the status between ticks and no draw follows the summary.
 */
#include "backfill/terminal_status.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace ds::backfill {
namespace {

constexpr std::string_view kClearLine = "\r\x1b[2K";

// Asked again for each line, so a resized window is followed; 80 stands in when the call fails or
// reports zero columns.
int terminal_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::shared_ptr<TerminalStatus> TerminalStatus::open() {
  if (::isatty(STDERR_FILENO) == 0) return nullptr;
  const char* no_color = std::getenv("NO_COLOR");
  return std::shared_ptr<TerminalStatus>(new TerminalStatus(no_color == nullptr || *no_color == '\0'));
}

// Loops because a write may take only part of the text. Callers hold mutex_.
void TerminalStatus::write(std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;  // a status line is not worth waiting or failing for
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TerminalStatus::draw(const ProgressSnapshot& snapshot) {
  // One column less than the width: a line that fills the last column wraps on some terminals.
  const auto line = render_progress_line(snapshot, terminal_width() - 1, color_);
  std::lock_guard lock(mutex_);
  if (finished_) return;
  write(std::string(kClearLine) + line);
  shown_ = true;
}

void TerminalStatus::hide() {
  std::lock_guard lock(mutex_);
  // finish() clears shown_, so a later hide() leaves the summary on screen.
  if (!shown_) return;
  write(kClearLine);
  shown_ = false;
}

void TerminalStatus::finish(const ProgressSnapshot& summary) {
  const auto line = render_summary_line(summary, color_, terminal_width() - 1);
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  write(std::string(kClearLine) + line + "\n");
  shown_ = false;
}

StatusTicker::StatusTicker(boost::asio::io_context& io, std::shared_ptr<TerminalStatus> status,
                           const RunProgress& progress)
    : timer_(io), status_(std::move(status)), progress_(progress) {}

void StatusTicker::start() {
  // A null status (no terminal) never arms the timer.
  if (running_ || !status_) return;
  running_ = true;
  tick();
}

void StatusTicker::stop() {
  running_ = false;
  timer_.cancel();
}

void StatusTicker::tick() {
  // A wait that expired just before stop() cancelled it still arrives without an error; this check
  // ends the chain.
  if (!running_) return;
  const auto shown = snapshot(progress_);
  if (progress_.phase == Phase::Fetching || progress_.phase == Phase::Writing || progress_.phase == Phase::Pruning ||
      progress_.phase == Phase::Verifying) {
    status_->draw(shown);
  }
  // Rearmed even in phases that draw nothing, so drawing resumes when the phase changes.
  timer_.expires_after(kInterval);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

ProgressSnapshot StatusTicker::snapshot(const RunProgress& progress) {
  ProgressSnapshot s;
  s.phase = progress.phase;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.phase_started).count();
  s.bytes_received = progress.bytes_received.load(std::memory_order_relaxed);
  s.accounts_received = progress.decided.accounts();
  s.mints_found = progress.decided.mints();
  const auto& counts = progress.counts;
  s.total = counts.total;
  s.processed = counts.processed();
  s.inserted = counts.written;
  s.failed = counts.failed;
  s.skipped = counts.skipped;
  // The min keeps the result from dropping below zero: 10 written and 4 changed give 6, 10 and 12
  // give 0.
  if (progress.shows_unchanged) s.unchanged = s.inserted - std::min(counts.changed, s.inserted);
  s.pruned = progress.pruned;
  s.compared = progress.rows_compared;
  s.dry_run = progress.dry_run;
  return s;
}

}  // namespace ds::backfill
