#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backfill/pipeline/run_progress.hpp"

namespace ds::backfill {

/// Where the run is, as the terminal status line shows it.
struct ProgressSnapshot {
  /// Fetching, Pruning and Verifying have lines of their own; the other phases show the writes' bar.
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
  /// With --skip-unchanged: of the rows written, those the server left as they were.
  std::optional<std::uint64_t> unchanged;
  /// With --prune, once it has run: rows removed because their mint was not in the reply.
  std::optional<std::uint64_t> pruned;
  /// Verifying: the rows compared so far, of the mints found.
  std::uint64_t compared = 0;
  /// A dry run writes nothing: `inserted` counts the rows it would write, and says so.
  bool dry_run = false;
};

/// The live status line for `snapshot`, at most `width` columns wide (parts that do not fit are
/// left out, least useful first), with ANSI colours when `color`. No line break, no cursor control.
[[nodiscard]] std::string render_progress_line(const ProgressSnapshot& snapshot, int width, bool color);

/// The line that replaces the status line at the end, with the status line's labels, e.g.
/// "20,000 processed, 16,957 written, 3,043 skipped, 0 failed in 2.3 s (7,373 rows/s)", where
/// `snapshot.seconds` is the whole run; at most `width` columns (the least useful parts left out
/// first); in bold red when accounts failed and `color`. No line break.
[[nodiscard]] std::string render_summary_line(const ProgressSnapshot& snapshot, bool color, int width = 1000);

/// `value` with a comma between each group of three digits: 7350 -> "7,350".
[[nodiscard]] std::string grouped(std::uint64_t value);

}  // namespace ds::backfill
