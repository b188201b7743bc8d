#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/c_handle.hpp"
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

  /// How the run ended; absent in the report written as the run starts, which stands until the
  /// run's own end replaces it (a run killed outright leaves it: a run that never said how it ended).
  std::optional<int> exit_status = 0;
  /// The error's report text when the run failed; with failed rows and no other failure, the
  /// cause most of them failed for; absent when nothing failed.
  std::optional<std::string> cause;
  std::chrono::system_clock::time_point started;
  /// Absent while the run is under way.
  std::optional<std::chrono::system_clock::time_point> ended;
  /// In the order the phases ran. A name given twice counts once, with the sum of its times.
  std::vector<Phase> phases;
  std::uint64_t accounts_fetched = 0, mints = 0, rows_written = 0, rows_failed = 0, accounts_skipped = 0;
  /// Rows the server really rewrote; only with --skip-unchanged.
  std::optional<std::uint64_t> rows_changed;
  /// Rows removed; only with --prune (0 when its guard held or there was nothing to prune).
  std::optional<std::uint64_t> rows_pruned;
  /// With --prune, when a guard held it back: which ("table_share" or "recent_runs"), and the
  /// rows it would have deleted.
  std::optional<std::string> prune_held;
  std::optional<std::uint64_t> rows_prune_held;
  /// The run's row in public.backfill_mint_accounts_runs, when it took the lease.
  std::optional<std::int64_t> run_id;
  /// With --verify: how the table compared (rows_extra only after a full fetch).
  bool verify = false;
  std::optional<std::uint64_t> rows_equal, rows_missing, rows_differing, rows_extra;
  /// The slot of the node's reply (of its first page), when the node sent one.
  std::optional<std::uint64_t> context_slot;
  /// The accounts per page the fetch asked for; absent when it made the one call.
  std::optional<std::uint64_t> page_size;
  /// With --consistent: the slot the copy is exact at, once its sweeps found it.
  std::optional<std::uint64_t> exact_slot;
  std::uint64_t bytes_received = 0;
  /// Rows written per second of the write phase (see `rows_per_second`).
  double rows_per_second = 0;
  /// Database outages the run waited out (a lost server back within --db-retry-seconds), and node
  /// calls it tried again after a transient failure.
  std::uint64_t database_outages = 0, node_retries = 0;
  /// The failed rows by cause, most rows first.
  struct FailedCause {
    std::string cause;
    std::optional<std::string> sqlstate;
    std::uint64_t rows = 0;
    std::optional<std::string> first_address;
  };
  std::vector<FailedCause> failed_causes;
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

/// Where the run report goes, settled before the run starts: the directory, opened once, so that
/// the report lands there whatever happens to the path's components meanwhile (a directory renamed
/// and replaced by a symbolic link), and the file's name in it.
class ReportDestination {
 public:
  ReportDestination(ReportDestination&&) noexcept = default;
  ReportDestination& operator=(ReportDestination&&) noexcept = default;
  ReportDestination(const ReportDestination&) = delete;
  ReportDestination& operator=(const ReportDestination&) = delete;
  ~ReportDestination() = default;

  /// The path as given.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend Result<ReportDestination> check_report_path(const std::filesystem::path& path);
  friend Result<void> write_report(const ReportDestination& destination, const RunReport& report);

  ReportDestination(std::filesystem::path path, UniqueFd directory, std::string file_name)
      : path_(std::move(path)), directory_(std::move(directory)), file_name_(std::move(file_name)) {}

  std::filesystem::path path_;
  UniqueFd directory_;
  std::string file_name_;
  // The file that was at the path when it was checked, held (O_PATH) so that no other file can
  // take its place under the same inode number: a report replacing that same file keeps its mode,
  // owner and group.
  UniqueFd existing_;
};

/// Checks that a report can be written to `path`, for refusing a bad path before the run starts,
/// and opens its directory for the write: the path names a file (not a directory, link or device)
/// in a directory that exists and in which a file can be made (one is made and removed), and a file
/// already there could be replaced: not another user's (neither this process's effective user nor
/// the directory's owner) in a directory with the sticky bit (/tmp), as the system would refuse to
/// most users and would let root do to a file someone else may have put there. Fails with "cannot
/// write the run report to {path}" over the reason.
[[nodiscard]] Result<ReportDestination> check_report_path(const std::filesystem::path& path);

/// Writes `report` to its destination: the Prometheus form when the file name ends in ".prom" (as
/// the collector's pattern *.prom matches), else JSON.
/// Atomic: the text goes to a new file in the destination's directory, is synced, and is renamed
/// over the file name, and the directory is then synced; readers see the old report or the new
/// one, never a part. The new file has the mode, owner and group of the file it replaces when that
/// is the file the check saw (the owner and group as far as this process may set them), else mode
/// 0644 less the umask. What is at the name when the report is written is checked again: a
/// directory, link or device put there meanwhile is left alone. On failure the new file is
/// removed, the old one is left as it was, and the error is "cannot write the run report to
/// {path}" over the system's words.
[[nodiscard]] Result<void> write_report(const ReportDestination& destination, const RunReport& report);

/// check_report_path and then write_report, at once.
[[nodiscard]] Result<void> write_report(const std::filesystem::path& path, const RunReport& report);

}  // namespace ds::backfill
