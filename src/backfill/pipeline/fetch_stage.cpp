/*
 * Runs the node calls of a fetch while a second thread decides the accounts they bring. fetch()
 * picks one call or pages and may add sweeps; each of these is a walk(), which follows cursors
 * through call() and repeats a failed call after a pause. The decider is shared without a lock of
 * its own: call() drains the hand-off before it returns, so marks, rewinds and counts are used
 * here only while the deciding thread is idle.
 */
#include "backfill/pipeline/fetch_stage.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <utility>

#include "backfill/pipeline/walk_guard.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace ds::backfill::pipeline {
namespace asio = boost::asio;
namespace {

constexpr const char* kFetchFailed = "failed to fetch program accounts for vmx_token_2022";

}  // namespace

// The deciding thread starts inside the initialiser list and uses the other members at once, so
// those it needs must be declared before deciding_.
FetchStage::FetchStage(AccountDecider& decider, FetchOptions options, RunProgress& progress)
    : decider_(decider),
      options_(options),
      progress_(progress),
      sink_([this](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
        return handoff_.push(address, data);
      }),
      deciding_([this] { decide_all(); }) {}

FetchStage::~FetchStage() { finish(); }

void FetchStage::finish() {
  // Makes a second call harmless: call() may already have joined the thread before the destructor
  // comes here.
  if (!deciding_.joinable()) return;
  handoff_.finish();
  deciding_.join();
}

// The deciding thread: takes every account handed over until finish(), or until the decider fails.
void FetchStage::decide_all() {
  handoff_.take_all([this](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
    try {
      if (auto decided = decider_.decide(address, data); !decided) {
        // Stored before the false that stops the hand-off. The reader then sees drain() fail and
        // joins this thread, after which the error can be read without a lock.
        decider_error_ = std::move(decided.error());
        return false;
      }
      return true;
    } catch (...) {
      // An exception that left the thread's function would end the process, so it becomes the
      // decider's error.
      decider_error_ = error_of(std::current_exception()).context("the run stopped on an unexpected error");
      return false;
    }
  });
}

asio::awaitable<FetchStage::Called> FetchStage::call(const FetchStep& step, const FetchRequest& request) {
  // The decider is idle between calls (the hand-off was drained), so its mark is where the call's
  // accounts begin.
  Called called{FetchedPart{}, decider_.mark()};
  called.outcome = co_await step(request, sink_);
  // Every account of the call decided; the reader's thread is done with the hand-off.
  if (!handoff_.drain()) finish();
  co_return called;
}

// Gives true when the call should be made again, false when the caller should give up with the
// call's own error, and an error when the spill file could not be rewound.
asio::awaitable<Result<bool>> FetchStage::pause_for_retry(FetchFailure& failure, const AccountDecider::Mark& before) {
  const bool stopping = options_.stop != nullptr && options_.stop->load();
  if (!failure.transient || retries_ >= options_.retry.retries || stopping) co_return false;
  // What the failed call brought goes: the next attempt brings it again.
  if (auto rewound = decider_.rewind(before); !rewound) co_return tl::unexpected(std::move(rewound.error()));
  // retries_ is spent over all walks of this stage, while failures_in_a_row_ goes back to 0 after
  // a good call. So a late failure starts again from a short pause but still draws on the same
  // allowance.
  ++retries_;
  ++failures_in_a_row_;
  ++progress_.node_retries;
  const auto pause =
      fetch_retry_pause(failures_in_a_row_, options_.retry.first_retry_pause, options_.retry.longest_retry_pause,
                        failure.pause, options_.retry.longest_asked_pause);
  log::logger(kLogTarget)
      ->warn("the node call failed ({}); trying again in {} (retry {} of {})", failure.error.one_line(),
             seconds_text(pause), retries_, options_.retry.retries);
  asio::steady_timer pause_timer(co_await asio::this_coro::executor, pause);
  // as_tuple hands back the timer's error as a value, so a cancelled wait does not throw here.
  co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

asio::awaitable<Expected<WalkSummary, FetchStage::WalkFailed>> FetchStage::walk(const FetchStep& step,
                                                                                FetchRequest request,
                                                                                std::uint64_t most_empty) {
  WalkSummary walked;
  WalkGuard guard(most_empty);
  const auto failed = [](Error error, bool too_large = false) {
    return tl::unexpected(WalkFailed{std::move(error), too_large});
  };
  for (;;) {
    auto called = co_await call(step, request);
    // Looked at before the call's outcome: once the decider has failed, the sink refuses accounts,
    // and a failure of the step may be no more than a consequence.
    if (decider_error_) co_return failed(std::move(*decider_error_));
    auto& outcome = called.outcome;
    if (!outcome) {
      auto retried = co_await pause_for_retry(outcome.error(), called.before);
      if (!retried) co_return failed(std::move(retried.error()));
      // The request is unchanged, cursor included, so the same page is asked for again.
      if (*retried) continue;
      // Nothing of a refused call is kept, whatever comes after it.
      if (auto rewound = decider_.rewind(called.before); !rewound) co_return failed(std::move(rewound.error()));
      co_return failed(std::move(outcome.error().error).context(kFetchFailed),
                       outcome.error().too_large_for_one_call && request.page_size == 0);
    }
    failures_in_a_row_ = 0;
    ++walked.calls;
    // The difference to the mark is what this call brought: 1,500 accounts now and 1,000 at the
    // mark make 500.
    const std::uint64_t accounts = decider_.accounts() - DecidedCounts::sum(called.before.counts);
    walked.accounts += accounts;
    // Only the first slot met is kept, as later pages may be newer. The progress slot is likewise
    // set once, so sweeps do not move it.
    if (!walked.first_slot && outcome->slot) {
      walked.first_slot = outcome->slot;
      if (!progress_.context_slot) progress_.context_slot = outcome->slot;
    }
    if (!outcome->next_cursor) co_return walked;
    // The guard sees each page's account count and next cursor, and its refusal ends a walk that
    // would otherwise go on following cursors.
    if (auto followed = guard.follow(accounts, *outcome->next_cursor); !followed) {
      co_return failed(std::move(followed.error()).context(kFetchFailed));
    }
    request.cursor = std::move(outcome->next_cursor);
  }
}

asio::awaitable<Result<FetchSummary>> FetchStage::fetch(const FetchStep& step) {
  auto log = log::logger(kLogTarget);
  FetchSummary summary;
  summary.page_size = options_.page_size;
  // Reads the page size when called, so the same lambda serves the walk after the fallback too.
  // The slot filter is sent with pages only.
  const auto walk_request = [&] {
    return FetchRequest{summary.page_size, std::nullopt,
                        summary.page_size > 0 ? options_.changed_since_slot : std::nullopt};
  };
  const auto most_empty = [&] {
    return options_.changed_since_slot ? most_empty_pages_since(summary.page_size, std::nullopt)
                                       : most_empty_pages_in_a_row(summary.page_size);
  };
  const auto note_pages = [&] {
    progress_.page_size = summary.page_size > 0 ? std::optional<std::uint32_t>(summary.page_size) : std::nullopt;
  };
  note_pages();
  auto walked = co_await walk(step, walk_request(), most_empty());
  if (!walked && walked.error().too_large_for_one_call && options_.fall_back_to_pages) {
    log->warn(
        "the node will not list the program's accounts in one call ({}); asking in pages of {} accounts instead "
        "(--page-size N asks for pages directly, --page-size 0 keeps the one call)",
        walked.error().error.chain().back(), kFallbackPageSize);
    summary.page_size = kFallbackPageSize;
    summary.fell_back_to_pages = true;
    note_pages();
    // Starts over without a cursor. The refused call was rewound, so none of its accounts are
    // counted twice.
    walked = co_await walk(step, walk_request(), most_empty());
  }
  if (!walked) co_return tl::unexpected(std::move(walked.error().error));
  summary.walk = *walked;
  if (options_.consistent && summary.page_size > 0) {
    if (auto swept = co_await sweep(step, summary); !swept) co_return tl::unexpected(std::move(swept.error()));
  }
  co_return summary;
}

// Repeats the walk for accounts changed since the previous walk's first slot. If the first walk
// began at slot 100, sweep one asks since 100; should it take three pages beginning at slot 105,
// sweep two asks since 105. If that one comes in a single reply at slot 109, the copy is exact at
// 109.
asio::awaitable<Result<void>> FetchStage::sweep(const FetchStep& step, FetchSummary& summary) {
  auto log = log::logger(kLogTarget);
  std::optional<std::uint64_t> since = summary.walk.first_slot;
  if (!since) {
    log->warn(
        "the node's pages carry no slot, so no sweep can ask for what was written since the first; the copy is "
        "that of a plain walk");
    co_return Result<void>{};
  }
  const std::uint64_t most_empty = most_empty_pages_since(summary.page_size, summary.walk.calls);
  while (summary.sweeps < kMostSweeps) {
    ++summary.sweeps;
    auto swept = co_await walk(step, FetchRequest{summary.page_size, std::nullopt, since}, most_empty);
    if (!swept) co_return tl::unexpected(std::move(swept.error().error));
    summary.swept.calls += swept->calls;
    summary.swept.accounts += swept->accounts;
    // A sweep that found nothing written, or that came in one reply, is true to its first slot.
    if (swept->accounts == 0 || swept->calls == 1) {
      summary.exact_slot = swept->first_slot;
      progress_.exact_slot = summary.exact_slot;
      co_return Result<void>{};
    }
    // Without a slot there is nothing to start a further sweep from.
    if (!swept->first_slot) break;
    since = swept->first_slot;
  }
  log->warn(
      "the chain kept moving through {} sweeps, the last of which still brought accounts in several pages: every "
      "account is as new as slot {} (that sweep's first) or newer, but the copy is not exact at one slot",
      summary.sweeps, *since);
  // A copy that is not exact at one slot is still a success; exact_slot stays unset.
  co_return Result<void>{};
}

// Doubles the pause with each failure in a row up to `longest`, then draws from its upper quarter.
// With a first pause of 500 ms and a longest of 8,000 ms, attempt 3 doubles twice to 2,000 ms and
// waits between 1,500 and 2,000 ms.
std::chrono::milliseconds fetch_retry_pause(std::uint64_t attempt, std::chrono::milliseconds first,
                                            std::chrono::milliseconds longest,
                                            std::optional<std::chrono::seconds> asked,
                                            std::chrono::milliseconds longest_asked) {
  // A pause the node asked for replaces the doubling and is not spread, only capped: 120 s asked
  // with a cap of 60 s gives 60 s.
  if (asked) return std::min<std::chrono::milliseconds>(*asked, longest_asked);
  auto pause = first;
  // Stopping at `longest` also keeps a high attempt number from overflowing the pause; the last
  // doubling may overshoot, which the next line trims.
  for (std::uint64_t i = 1; i < attempt && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> spread(pause.count() * 3 / 4, pause.count());
  return std::chrono::milliseconds(spread(random));
}

}  // namespace ds::backfill::pipeline
