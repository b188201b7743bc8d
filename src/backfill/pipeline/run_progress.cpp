/*
 * Keeps a run's time account: entering a phase closes the one under way with its duration, and the
 * phase list adds the open one as far as it got. It also names phases and resets the fetch's
 * counts.
 */
#include "backfill/pipeline/run_progress.hpp"

namespace ds::backfill {

std::string_view phase_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Starting: return "check";
    case Phase::Fetching: return "fetch";
    case Phase::Writing: return "write";
    case Phase::Pruning: return "prune";
    case Phase::Verifying: return "verify";
    case Phase::Finished: break;
  }
  return "finished";
}

void DecidedCounts::reset_to(const Values& values) noexcept {
  mints_.store(values.mints, std::memory_order_relaxed);
  skipped_.store(values.skipped, std::memory_order_relaxed);
  failed_.store(values.failed, std::memory_order_relaxed);
}

void RunProgress::enter(Phase next) {
  // One clock reading both ends the old phase and starts the next, so the durations join without a
  // gap or an overlap.
  const auto now = std::chrono::steady_clock::now();
  phases_done.push_back({phase, now - phase_started});
  phase = next;
  phase_started = now;
}

std::vector<RunProgress::PhaseTime> RunProgress::phases_so_far() const {
  std::vector<PhaseTime> phases;
  for (const auto& done : phases_done) {
    if (done.phase != Phase::Finished) phases.push_back(done);
  }
  if (phase != Phase::Finished) phases.push_back({phase, std::chrono::steady_clock::now() - phase_started});
  return phases;
}

}  // namespace ds::backfill
