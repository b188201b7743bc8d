#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backfill/pipeline/failed_rows.hpp"
#include "db/verify_mint_accounts.hpp"

namespace ds::backfill {

/// The target of the run's log lines.
inline constexpr std::string_view kLogTarget = "backfill_mint_accounts";

/// The phases of a run, in the order they run. Starting lasts until the node is asked (the
/// database check and the lease are its work); a run that ends, however it ends, is Finished,
/// except one stopped by a signal, which keeps the phase it was stopped in. A --verify run
/// verifies where another run writes and prunes.
enum class Phase : std::uint8_t { Starting, Fetching, Writing, Pruning, Verifying, Finished };

/// The name the run report gives `phase`: "check", "fetch", "write", "prune", "verify" ("finished").
[[nodiscard]] std::string_view phase_name(Phase phase) noexcept;

/// What the fetch has decided of the accounts it received: each is a mint with a row to write,
/// skipped (not a mint with readable metadata), or failed before its write, so the accounts always
/// add up. Written by the thread that decides them alone; read by any thread (a status line shows
/// them while the reply arrives).
class DecidedCounts {
 public:
  struct Values {
    std::uint64_t mints = 0, skipped = 0, failed = 0;
  };

  [[nodiscard]] std::uint64_t accounts() const noexcept { return mints() + skipped() + failed(); }
  [[nodiscard]] std::uint64_t mints() const noexcept { return mints_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t skipped() const noexcept { return skipped_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  [[nodiscard]] Values values() const noexcept { return {mints(), skipped(), failed()}; }
  [[nodiscard]] static std::uint64_t sum(const Values& values) noexcept {
    return values.mints + values.skipped + values.failed;
  }

  // The deciding thread's side: one writer, so a plain load and store add one.
  void add_mint() noexcept { add_one(mints_); }
  void add_skipped() noexcept { add_one(skipped_); }
  void add_failed() noexcept { add_one(failed_); }
  /// Back to what `values` says (the accounts of a failed call are forgotten).
  void reset_to(const Values& values) noexcept;

 private:
  static void add_one(std::atomic<std::uint64_t>& count) noexcept {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> mints_{0}, skipped_{0}, failed_{0};
};

/// What the writes have made of the fetched accounts so far: each processed account is written,
/// skipped or failed, so processed always adds up (processed = written + skipped + failed).
struct RunCounts {
  /// The accounts fetched, which the writes go through.
  std::uint64_t total = 0;
  /// Rows written; with --skip-unchanged, the rows left alone as unchanged count too.
  std::uint64_t written = 0;
  /// Accounts that are not mints with readable metadata.
  std::uint64_t skipped = 0;
  /// Accounts whose row could not be made or written.
  std::uint64_t failed = 0;
  /// Rows the server changed: every row written, unless unchanged rows are left alone.
  std::uint64_t changed = 0;

  [[nodiscard]] std::uint64_t processed() const noexcept { return written + skipped + failed; }
};

/// What the run has done so far: written by the run's stages, read by the terminal status line,
/// the run report and the signal handler alike. The phase, the counts and the slot are written
/// and read on the run's own thread (the status line's timer and the signal handler run on the
/// same event loop); the bytes and the decided counts come from the threads that read and decide
/// the reply.
struct RunProgress {
  Phase phase = Phase::Starting;
  std::chrono::steady_clock::time_point phase_started = std::chrono::steady_clock::now();
  /// The phases that have ended, in the order they ran.
  struct PhaseTime {
    Phase phase;
    std::chrono::steady_clock::duration took;
  };
  std::vector<PhaseTime> phases_done;
  /// Ends the phase under way and starts `next`.
  void enter(Phase next);
  /// The phases that ran, the one under way included (as far as it got).
  [[nodiscard]] std::vector<PhaseTime> phases_so_far() const;

  /// Bytes of the node's replies received, as they arrive.
  std::atomic<std::uint64_t> bytes_received{0};
  DecidedCounts decided;
  RunCounts counts;
  /// The failed rows grouped by cause.
  FailedRows failed_rows;
  bool dry_run = false;          // nothing is written; the counts say what would be
  bool shows_unchanged = false;  // unchanged rows are left alone, and the status line counts them
  /// Further attempts at node calls, of the transport's own after HTTP 429 and of the fetch's
  /// (--rpc-retries) alike.
  std::atomic<std::uint64_t> node_retries{0};
  /// The context slot of the reply (of its first page), when the node sent one.
  std::optional<std::uint64_t> context_slot;
  /// The pages the fetch asked in (nothing: the one call), once it has asked.
  std::optional<std::uint32_t> page_size;
  /// With --consistent: the slot the copy is exact at, once its sweeps found it.
  std::optional<std::uint64_t> exact_slot;
  /// Rows pruned, once a prune has run (0 when a guard held it back).
  std::optional<std::uint64_t> pruned;
  /// When a guard held the prune back: which, and the rows it would have deleted.
  enum class PruneGuard : std::uint8_t { TableShare, RecentRuns };
  struct HeldPrune {
    PruneGuard guard;
    std::uint64_t rows = 0;
  };
  std::optional<HeldPrune> prune_held;
  /// With --verify: the rows handed to the comparison so far, and its outcome once it is done.
  std::uint64_t rows_compared = 0;
  std::optional<db::VerifyOutcome> verified;
  /// The run's row in public.backfill_mint_accounts_runs, once it holds the lease.
  std::optional<std::int64_t> run_id;
};

}  // namespace ds::backfill
