#pragma once

#include <cstdint>
#include <string>

namespace ds::backfill {

/// Where the run is, as the terminal status line shows it.
struct ProgressSnapshot {
  enum class Phase : std::uint8_t { Fetching, Writing };
  Phase phase = Phase::Fetching;
  /// Seconds since the phase began.
  double seconds = 0;
  // Fetching: what the reply has brought so far.
  std::uint64_t bytes_received = 0;
  std::uint64_t accounts_received = 0;
  std::uint64_t mints_found = 0;  // of those, mints with a row to write
  // Writing: the run's counters.
  std::uint64_t total = 0;
  std::uint64_t processed = 0;
  std::uint64_t inserted = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  /// A dry run writes nothing: `inserted` counts the rows it would write, and says so.
  bool dry_run = false;
};

/// The live status line for `snapshot`, at most `width` columns wide (parts that do not fit are
/// left out, least useful first), with ANSI colours when `color`. No line break, no cursor control.
[[nodiscard]] std::string render_progress_line(const ProgressSnapshot& snapshot, int width, bool color);

/// The line that replaces the status line at the end, e.g. "16957 inserted, 0 failed, 3043
/// skipped of 20000 accounts in 2.3 s (7,350 rows/s)"; in bold red when accounts failed and
/// `color`. No line break.
[[nodiscard]] std::string render_summary_line(std::uint64_t total, std::uint64_t inserted, std::uint64_t failed,
                                              std::uint64_t skipped, double seconds, bool color);

/// `value` with a comma between each group of three digits: 7350 -> "7,350".
[[nodiscard]] std::string grouped(std::uint64_t value);

}  // namespace ds::backfill
