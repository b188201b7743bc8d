#pragma once

#include <array>
#include <string_view>

namespace ds::backfill {

/// Every status the command ends with; the values are what the process returns.
enum class ExitStatus : int {
  Finished = 0,
  RunFailed = 1,
  UsageRejected = 2,
  TooManyFailedRows = 3,
  LeaseHeld = 4,
  TableDiffers = 5,
  StartupFailed = 101,
  HungUp = 129,       // SIGHUP: 128 + 1
  Interrupted = 130,  // SIGINT: 128 + 2
  Terminated = 143,   // SIGTERM: 128 + 15
};

/// One row of the table: a status, what it means, the section of README.md that says so beside
/// its "Exit statuses" table, and whether a run report (--report) can carry it (a rejected command
/// line writes none).
struct ExitStatusEntry {
  ExitStatus status;
  std::string_view meaning;
  std::string_view readme_section;
  bool reported = true;
};

/// The command's exit statuses. A status added to the enum gets a row here, one in README.md's
/// "Exit statuses" table and words in the section named, and a place in kExitStatusHelp and
/// kExitStatusMetricHelp; tests/backfill/exit_status_test.cpp holds them together.
inline constexpr std::array kExitStatuses{
    ExitStatusEntry{ExitStatus::Finished,
                    "the run finished (also when some accounts failed), or the help or the version was printed",
                    "Exit statuses"},
    ExitStatusEntry{ExitStatus::RunFailed,
                    "the fetch, the spill file or the prune failed; the error report is on standard error",
                    "Exit statuses"},
    ExitStatusEntry{ExitStatus::UsageRejected, "the command line, the environment or the report path was rejected",
                    "Usage", false},
    ExitStatusEntry{ExitStatus::TooManyFailedRows,
                    "the run finished, and more rows failed than --max-failed-rows allows", "Exit statuses"},
    ExitStatusEntry{ExitStatus::LeaseHeld,
                    "another run holds the lease of the table (or took it over from this one): this run wrote "
                    "nothing more; the other run is named on standard error",
                    "The runs table"},
    ExitStatusEntry{ExitStatus::TableDiffers,
                    "--verify found rows missing, differing or no longer in the reply; the table was not changed",
                    "Verify"},
    ExitStatusEntry{ExitStatus::StartupFailed,
                    "start-up failed: the database cannot be reached or cannot take the rows, or a start-up "
                    "resource could not be made",
                    "Database trouble"},
    ExitStatusEntry{ExitStatus::HungUp, "interrupted by SIGHUP (its terminal was closed): no new write was started",
                    "On a terminal"},
    ExitStatusEntry{ExitStatus::Interrupted, "interrupted by SIGINT: no new write was started", "On a terminal"},
    ExitStatusEntry{ExitStatus::Terminated, "interrupted by SIGTERM: no new write was started", "On a terminal"},
};

/// The number the process returns for `status`.
[[nodiscard]] constexpr int exit_code(ExitStatus status) noexcept { return static_cast<int>(status); }

/// The status of a run ended by `signal_number`: 128 + its number (HungUp for SIGHUP, Interrupted
/// for SIGINT, Terminated for SIGTERM, the only signals the command acts on).
[[nodiscard]] constexpr ExitStatus interrupted_by(int signal_number) noexcept {
  return static_cast<ExitStatus>(128 + signal_number);
}

/// The statuses as --help ends with them.
inline constexpr std::string_view kExitStatusHelp =
    "Exit status: 0 finished (also when some accounts failed), 1 the fetch (or the prune) failed,\n"
    "2 command line rejected, 3 more rows failed than --max-failed-rows allows, 4 another run holds\n"
    "the lease of the table, 5 --verify found the table differs, 101 start-up failed (database\n"
    "unreachable or cannot take the rows, bad database URL), 129/130/143 interrupted by\n"
    "SIGHUP/SIGINT/SIGTERM.\n";

/// The statuses as the run report's exit_status metric describes them.
inline constexpr std::string_view kExitStatusMetricHelp =
    "Exit status of the run: 0 finished, 1 fetch or prune failed, 3 more rows failed than --max-failed-rows "
    "allows, 4 another run holds the lease, 5 the table differs (--verify), 101 start-up failed, 129/130/143 "
    "interrupted.";

}  // namespace ds::backfill
