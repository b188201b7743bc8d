#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace ds::backfill {

/// What one run of the command did, for a scheduler's monitoring: written when the run ends,
/// however it ends. It holds figures and the error's own report only, never a URL or a password.
struct RunReport {
  /// How long one phase of the run took.
  struct Phase {
    std::string name;  // "check", "fetch", "write", "prune"
    double seconds = 0;
  };

  int exit_status = 0;
  /// The error's report text when the run failed; absent when it succeeded.
  std::optional<std::string> cause;
  std::chrono::system_clock::time_point started, ended;
  /// In the order the phases ran. A name given twice counts once, with the sum of its times.
  std::vector<Phase> phases;
  std::uint64_t accounts_fetched = 0, mints = 0, rows_written = 0, rows_failed = 0, accounts_skipped = 0;
  /// Rows the server really rewrote; only with --skip-unchanged.
  std::optional<std::uint64_t> rows_changed;
  /// Rows removed; only with --prune (0 when its guard held or there was nothing to prune).
  std::optional<std::uint64_t> rows_pruned;
  /// The slot of the node's reply (of its first page), when the node sent one.
  std::optional<std::uint64_t> context_slot;
  /// The accounts per page the fetch asked for; absent when it made the one call.
  std::optional<std::uint64_t> page_size;
  /// With --consistent: the slot the copy is exact at, once its sweeps found it.
  std::optional<std::uint64_t> exact_slot;
  std::uint64_t bytes_received = 0;
  /// Rows written per second of the write phase (see `rows_per_second`).
  double rows_per_second = 0;
  bool dry_run = false;
  /// As --version prints it.
  std::string command_version;
};

/// The version of the JSON form's layout, written as its "schema_version"; it changes only when a
/// key changes meaning or goes away (keys may be added without it).
inline constexpr int kRunReportSchemaVersion = 1;

/// `rows` over `seconds`, or 0 when no time was spent (or the time is not a finite number).
[[nodiscard]] double rows_per_second(std::uint64_t rows, double seconds) noexcept;

/// The report as one compact JSON object followed by a line feed (the keys and their meaning are
/// in README.md, "The run report"). Absent figures are null, times RFC 3339 in UTC to the microsecond, text
/// valid UTF-8 whatever the strings held (a byte that is not UTF-8 becomes U+FFFD).
[[nodiscard]] std::string report_json(const RunReport& report);

/// The report in the Prometheus text exposition format (0.0.4), as node_exporter's textfile
/// collector reads it: one gauge family per figure, named `backfill_mint_accounts_<name>`, each with
/// its HELP and TYPE lines. Absent figures (and figures that are not finite numbers) are left out;
/// so is the cause, whose words would make a new series for every distinct failure.
[[nodiscard]] std::string report_prometheus(const RunReport& report);

/// Writes `report` to `path`: the Prometheus form when the file name ends in ".prom" (as the
/// collector's pattern *.prom matches), else JSON.
/// Atomic: the text goes to a new file beside `path` (mode 0644 less the umask), is synced, and
/// is renamed over `path`, whose directory is then synced; readers see the old report or the new
/// one, never a part. On failure the new file is removed, `path` is left as it was, and the error
/// is "cannot write the run report to {path}" over the system's words.
[[nodiscard]] Result<void> write_report(const std::filesystem::path& path, const RunReport& report);

/// Whether `write_report` can write to `path`, for refusing a bad path before the run starts: the
/// path names a file (not a directory, link or device) in a directory that exists and in which a
/// file can be made. Makes and removes one file; fails as `write_report` does.
[[nodiscard]] Result<void> check_report_path(const std::filesystem::path& path);

}  // namespace ds::backfill
