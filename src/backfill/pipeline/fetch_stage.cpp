#include "backfill/pipeline/fetch_stage.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <utility>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace ds::backfill::pipeline {
namespace asio = boost::asio;
namespace {

constexpr const char* kFetchFailed = "failed to fetch program accounts for vmx_token_2022";

// What makes a walk end: each call's next cursor is checked before it is followed.
class WalkGuard {
 public:
  // Fails when following `next` after `asked` would never end.
  [[nodiscard]] Result<void> check(const std::optional<std::string>& asked, const std::optional<std::string>& next) {
    if (next && next == asked) {
      return fail("the node gave back the cursor it was asked with, so its pages would never end");
    }
    return {};
  }
};

}  // namespace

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
  if (!deciding_.joinable()) return;
  handoff_.finish();
  deciding_.join();
}

// The deciding thread: takes every account handed over until finish(), or until the decider fails.
void FetchStage::decide_all() {
  handoff_.take_all([this](const chain::Pubkey& address, std::span<const std::uint8_t> data) {
    try {
      if (auto decided = decider_.decide(address, data); !decided) {
        decider_error_ = std::move(decided.error());
        return false;
      }
      return true;
    } catch (...) {
      decider_error_ = error_of(std::current_exception()).context("the run stopped on an unexpected error");
      return false;
    }
  });
}

asio::awaitable<FetchStage::Called> FetchStage::call(const FetchStep& step, const std::optional<std::string>& cursor) {
  // The decider is idle between calls (the hand-off was drained), so its mark is where the call's
  // accounts begin.
  Called called{FetchedPart{}, decider_.mark()};
  called.outcome = co_await step(cursor, sink_);
  // Every account of the call decided; the reader's thread is done with the hand-off.
  if (!handoff_.drain()) finish();
  co_return called;
}

asio::awaitable<Result<void>> FetchStage::retry_after(FetchFailure& failure, const AccountDecider::Mark& before) {
  const bool stopping = options_.stop != nullptr && options_.stop->load();
  if (!failure.transient || retries_ >= options_.retries || stopping) {
    co_return tl::unexpected(std::move(failure.error).context(kFetchFailed));
  }
  // What the failed call brought goes: the next attempt brings it again.
  if (auto rewound = decider_.rewind(before); !rewound) co_return tl::unexpected(std::move(rewound.error()));
  ++retries_;
  ++failures_in_a_row_;
  ++progress_.node_retries;
  const auto pause = fetch_retry_pause(failures_in_a_row_, options_.first_retry_pause, options_.longest_retry_pause,
                                       failure.pause, options_.longest_asked_pause);
  log::logger(kLogTarget)
      ->warn("the node call failed ({}); trying again in {} (retry {} of {})", failure.error.one_line(),
             seconds_text(pause), retries_, options_.retries);
  asio::steady_timer pause_timer(co_await asio::this_coro::executor, pause);
  co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Result<void>{};
}

asio::awaitable<Result<WalkSummary>> FetchStage::walk(const FetchStep& step) {
  WalkSummary walked;
  WalkGuard guard;
  std::optional<std::string> cursor;  // the page to ask for; nothing: the first (or the only) one
  for (;;) {
    auto called = co_await call(step, cursor);
    if (decider_error_) co_return tl::unexpected(std::move(*decider_error_));
    auto& outcome = called.outcome;
    if (!outcome) {
      if (auto retried = co_await retry_after(outcome.error(), called.before); !retried) {
        co_return tl::unexpected(std::move(retried.error()));
      }
      continue;
    }
    failures_in_a_row_ = 0;
    ++walked.calls;
    if (!walked.first_slot && outcome->slot) {
      walked.first_slot = outcome->slot;
      if (!progress_.context_slot) progress_.context_slot = outcome->slot;
    }
    if (!outcome->next_cursor) co_return walked;
    if (auto checked = guard.check(cursor, outcome->next_cursor); !checked) {
      co_return tl::unexpected(std::move(checked.error()).context(kFetchFailed));
    }
    cursor = std::move(outcome->next_cursor);
  }
}

std::chrono::milliseconds fetch_retry_pause(std::uint64_t attempt, std::chrono::milliseconds first,
                                            std::chrono::milliseconds longest,
                                            std::optional<std::chrono::seconds> asked,
                                            std::chrono::milliseconds longest_asked) {
  if (asked) return std::min<std::chrono::milliseconds>(*asked, longest_asked);
  auto pause = first;
  for (std::uint64_t i = 1; i < attempt && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> spread(pause.count() * 3 / 4, pause.count());
  return std::chrono::milliseconds(spread(random));
}

}  // namespace ds::backfill::pipeline
