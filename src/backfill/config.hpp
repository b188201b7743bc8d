#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ds::backfill {

inline constexpr const char* kRpcUrlVariable = "DATA_SERVICE_RPC_URL";
inline constexpr const char* kDatabaseUrlVariable = "DATA_SERVICE_DATABASE_URL";

/// Rows in flight when one statement goes per row, without --concurrency: 16 to each of the pool's
/// connections, in libpq's pipeline mode. Measured with the server beside the command
/// (bench/writes): on 8 cores 32 in flight wrote 1.04 times the rows per second of pgbench -M
/// prepared with 16 clients, 128 1.56 times, 256 1.73, 512 and 1000 no more; on 2 cores 1.02, 1.38,
/// 1.42 and 1.39.
inline constexpr std::uint64_t kRowConcurrency = 256;

/// Batches written at once when --batch-size is given without --concurrency: one per core the
/// command may run on, at least kFewestBatchWriters and at most kMostBatchWriters. Measured with
/// the server beside the command (bench/writes): on 2 cores 2 writers wrote the most rows per
/// second and 4 or more a few per cent fewer, on 8 cores 8 writers the most and 16 fewer; every
/// writer more costs the server more CPU per row.
inline constexpr std::uint64_t kFewestBatchWriters = 2;
inline constexpr std::uint64_t kMostBatchWriters = 8;

/// The batch writers for `cores` (see kFewestBatchWriters).
[[nodiscard]] std::uint64_t batch_writers_for(std::uint64_t cores) noexcept;
/// The cores this process may run on (its CPU affinity), at least 1.
[[nodiscard]] std::uint64_t usable_cores() noexcept;

/// The largest values the numeric options take; a larger one is rejected (status 2). Beyond them a
/// value buys nothing and costs memory or overflows: the pool lends at most 16 connections; a batch
/// travels as one array parameter per column, which PostgreSQL caps at 1 GB; a day is longer than
/// any node call or database outage a run can sit out.
inline constexpr std::uint64_t kMostConcurrency = 1000;
inline constexpr std::uint64_t kMostBatchSize = 10000;
inline constexpr std::uint64_t kMostDbRetrySeconds = 86400;
inline constexpr std::uint64_t kMostDbStallSeconds = 86400;
inline constexpr std::uint64_t kMostRpcTimeoutSeconds = 86400;
inline constexpr std::uint64_t kMostRpcRetries = 100;
inline constexpr std::uint64_t kMostPruneLimitPercent = 100;
inline constexpr std::uint64_t kMostPageSize = 10000;
inline constexpr std::uint64_t kMostLeaseWaitSeconds = 86400;
inline constexpr std::uint64_t kMostRpcRate = 1000;

/// The command's whole configuration, fixed for the run.
struct BackfillConfig {
  std::string rpc_url;
  std::string database_url;
  /// Per-account tasks in flight at once (0 acts as 1); with batches, batches written at once.
  std::uint64_t concurrency = kRowConcurrency;
  /// Sent as minContextSlot of the program-accounts query.
  std::uint64_t min_slot = 0;
  /// How long a lost database server is waited for; 0 makes every write a single attempt.
  std::uint64_t db_retry_seconds = 60;
  /// How long a database statement may go without an answer before its connection counts as
  /// lost; 0 waits without limit.
  std::uint64_t db_stall_seconds = 60;
  /// 0: one statement per account; otherwise rows are written in batches of at most this many.
  std::uint64_t batch_size = 0;
  /// Leave rows alone whose version, bytes and document are those already stored.
  bool skip_unchanged = false;
  /// Ask the node for mint accounts only (a memcmp filter on the account-type byte).
  bool mints_only = false;
  /// The time limit of each attempt of the program-accounts call, in seconds (at least 1).
  std::uint64_t rpc_timeout_seconds = 30;
  /// Fetch and decode only: no database connection, one line of counts on standard output.
  bool dry_run = false;
  /// No live status line on the terminal.
  bool no_progress = false;
  /// Where decided rows wait for their writes, in an unlinked file (TMPDIR or /tmp by default).
  std::string spill_dir;
  /// Further attempts at a node call that failed for a transient reason.
  std::uint64_t rpc_retries = 0;
  /// At most this many requests a second to the node, every attempt counted; 0: no limit.
  std::uint64_t rpc_rate = 0;
  /// Delete the rows of mints the reply did not hold, after a run in which nothing failed.
  bool prune = false;
  /// The largest share of the table, in percent, a prune may delete.
  std::uint64_t prune_limit_percent = 10;
  /// Accounts per page of the paged query (getProgramAccountsV2); 0 asks for everything in one call.
  std::uint64_t page_size = 0;
  /// --page-size 0: the one getProgramAccounts call even when the node refuses it as too large
  /// (without it, the run goes on in pages then).
  bool one_call_only = false;
  /// With pages: closing sweeps make the copy exact at one slot.
  bool consistent = false;
  /// With pages: only accounts written at or after this slot.
  std::optional<std::uint64_t> changed_since_slot;
  /// `--changed-since-slot last`: the slot comes from the runs table once the database is open
  /// (then changed_since_slot is set from it).
  bool changed_since_last = false;
  /// Create the tables that are missing, from the shipped schema, and go on.
  bool init_schema = false;
  /// How long to wait for another run's lease before giving up; 0 gives up at once.
  std::uint64_t wait_for_lease_seconds = 0;
  /// Fetch and decide, write nothing, and compare with the table.
  bool verify = false;
  /// Where the run report goes when the run ends (JSON, or the Prometheus text format for a path
  /// ending in ".prom"); empty: no report.
  std::string report_path;
  /// More failed rows than this end the run with ExitStatus::TooManyFailedRows; unset: no limit.
  std::optional<std::uint64_t> max_failed_rows;
};

/// What parsing the command line decided.
struct ParseOutcome {
  /// Set when the run goes on.
  std::optional<BackfillConfig> config;
  /// Otherwise the process ends with this status after writing `output` to standard output (help
  /// or version, status 0) or to standard error (a rejected command line, status 2).
  int exit_status = 0;
  std::string output;
};

/// The command's version, as --version prints it.
[[nodiscard]] std::string_view command_version() noexcept;

/// Parses the arguments (args[0] is the program path) with the two environment variables as
/// fallbacks, read once here. Numeric values are unsigned 64-bit decimals with at most one leading
/// "+", and no larger than the bounds above. A rejected command line's message shows every
/// argument (and the two variables' values) as shown_arguments shows it.
ParseOutcome parse_config(std::span<const char* const> args);

/// The arguments (args[0], the program path, included) as messages and the process list may show
/// them, one for one: the value of --rpc-url as a node URL is shown (rpc::redact_url), that of
/// --database-url with its passwords hidden (db::redact_secrets), whether it follows the option or
/// is joined to it by "="; any other argument (a mistyped option's value, a stray URL) that looks
/// like a URL as a node URL is shown, and with any password it holds in either database form
/// hidden. An argument with nothing to hide is shown as it is.
[[nodiscard]] std::vector<std::string> shown_arguments(std::span<const char* const> args);

/// Overwrites, in the process's own argument strings, each argument that shown_arguments shows
/// otherwise with its shown form (cut to the argument's length; the rest of it zeroed), so that the
/// process list (/proc/PID/cmdline, ps) holds no secret from then on. Call once the arguments
/// are parsed: what parse_config took from them are copies.
void hide_secret_arguments(int argc, char** argv);

}  // namespace ds::backfill
