#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "backfill/pipeline/account_decider.hpp"
#include "backfill/pipeline/account_handoff.hpp"
#include "backfill/pipeline/run_progress.hpp"
#include "chain/pubkey.hpp"
#include "common/error.hpp"
#include "rpc/errors/failure_class.hpp"

namespace ds::backfill::pipeline {

/// Takes one account of the reply as it is read, on the thread that reads it. Returns whether to
/// go on: false once the taker has stopped (the spill file cannot take the account), after which
/// the reader should stop reading; that call's outcome then matters no more.
using AccountSink = std::function<bool(const chain::Pubkey& address, std::span<const std::uint8_t> data)>;

/// What one call of the program-accounts query brought besides its accounts.
struct FetchedPart {
  /// The reply's context slot, when the node sent one.
  std::optional<std::uint64_t> slot;
  /// When the query is asked in pages: the cursor of the next page, nothing after the last.
  std::optional<std::string> next_cursor;
};

/// Why a call of the query failed, and whether another attempt may well pass.
struct FetchFailure {
  Error error;
  /// No connection, the time limit, a reply cut short, HTTP 429/502/503/504: worth another try.
  bool transient = false;
  /// The pause the node asked for (Retry-After), if it asked.
  std::optional<std::chrono::seconds> pause;
};

using FetchOutcome = Expected<FetchedPart, FetchFailure>;

/// One call of the program-accounts query, from `cursor` on (nothing: from the start), handing
/// each account to the sink as it arrives. The fetch calls it again with the next cursor until
/// there is none, and again with the same cursor after a transient failure when retries are
/// allowed. Its error is the client's; the fetch adds the context.
using FetchStep =
    std::function<boost::asio::awaitable<FetchOutcome>(const std::optional<std::string>& cursor, const AccountSink&)>;

struct FetchOptions {
  /// Further attempts at a call that failed for a transient reason, over the whole fetch.
  std::uint64_t retries = 0;
  /// The pause before the first further attempt; it doubles for each attempt after it, up to
  /// `longest_retry_pause` (see fetch_retry_pause). A pause the node asked for (Retry-After) is
  /// taken instead, up to `longest_asked_pause`.
  std::chrono::milliseconds first_retry_pause{1000};
  std::chrono::milliseconds longest_retry_pause{30'000};
  std::chrono::milliseconds longest_asked_pause{rpc::kMaxRetryAfter};
  /// Once set, a failed call is not tried again.
  const std::atomic<bool>* stop = nullptr;
};

/// What one walk of the query brought.
struct WalkSummary {
  /// Calls that brought their accounts: the pages, or the one call.
  std::uint64_t calls = 0;
  /// The slot of the first call that gave one.
  std::optional<std::uint64_t> first_slot;
};

/// The fetch stage: asks the node for the accounts and has each one decided as it arrives.
/// Reading a reply and deciding its accounts run side by side: the reader hands the accounts
/// over in blocks (AccountHandoff) to a thread of the decider's own, which lives as long as the
/// fetch, for every call of every walk. Between calls the decider is idle, so a failed call's
/// accounts can be forgotten (AccountDecider::rewind) before it is asked again.
class FetchStage {
 public:
  /// Starts the deciding thread. The first slot a call gives goes to `progress.context_slot`.
  FetchStage(AccountDecider& decider, FetchOptions options, RunProgress& progress);
  FetchStage(const FetchStage&) = delete;
  FetchStage& operator=(const FetchStage&) = delete;
  ~FetchStage();

  /// Follows `step` from the start (no cursor) to the call that gives no next cursor, every
  /// account decided. A call that fails for a transient reason is asked again with its cursor,
  /// after its accounts are forgotten and a pause (one warning each, with its cause), as long as
  /// the retries of the whole fetch allow and no stop was asked for. Fails with the decider's
  /// error once it stopped (the spill file cannot take an account; or "the run stopped on an
  /// unexpected error" over what the decoder threw), else with "failed to fetch program accounts
  /// for vmx_token_2022" over the call's error or the walk's guard (a node that gives back the
  /// cursor it was asked with).
  boost::asio::awaitable<Result<WalkSummary>> walk(const FetchStep& step);

  /// Ends the deciding thread once it has decided every account handed over.
  void finish();

 private:
  struct Called {
    FetchOutcome outcome;
    AccountDecider::Mark before;  // where the call's accounts begin
  };
  boost::asio::awaitable<Called> call(const FetchStep& step, const std::optional<std::string>& cursor);
  boost::asio::awaitable<Result<void>> retry_after(FetchFailure& failure, const AccountDecider::Mark& before);
  void decide_all();

  AccountDecider& decider_;
  FetchOptions options_;
  RunProgress& progress_;
  AccountHandoff handoff_;
  AccountSink sink_;
  std::optional<Error> decider_error_;  // written by the deciding thread, read once the hand-off is drained
  std::uint64_t retries_ = 0;           // further attempts made, over the whole fetch
  std::uint64_t failures_in_a_row_ = 0;
  std::thread deciding_;
};

/// The pause before further attempt number `attempt` (1 for the first) at a call that failed:
/// `asked` (the node's Retry-After) when given, at most `longest_asked`; else `first` doubled for
/// each attempt after the first, at most `longest`, drawn at random between three quarters of it
/// and all of it, so that runs that failed together do not come back together.
[[nodiscard]] std::chrono::milliseconds fetch_retry_pause(
    std::uint64_t attempt, std::chrono::milliseconds first, std::chrono::milliseconds longest,
    std::optional<std::chrono::seconds> asked, std::chrono::milliseconds longest_asked = rpc::kMaxRetryAfter);

}  // namespace ds::backfill::pipeline
