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
  /// The node refused the one call because the program has too many accounts for one: pages may
  /// pass (rpc::Refusal::TooLarge).
  bool too_large_for_one_call = false;
};

using FetchOutcome = Expected<FetchedPart, FetchFailure>;

/// What one call of the query asks for.
struct FetchRequest {
  /// Pages of this many accounts (getProgramAccountsV2); 0: the one getProgramAccounts call.
  std::uint32_t page_size = 0;
  /// The page to ask for; nothing: the first (or the only) one.
  std::optional<std::string> cursor;
  /// Pages only: the accounts written at or after this slot alone.
  std::optional<std::uint64_t> changed_since_slot{};
};

/// One call of the program-accounts query, as `request` says, handing each account to the sink as
/// it arrives. The fetch calls it again with the next cursor until there is none, and again with
/// the same request after a transient failure when retries are allowed. Its error is the client's
/// (with words that say what to try, for the refusals that have a way round); the fetch adds the
/// context.
using FetchStep = std::function<boost::asio::awaitable<FetchOutcome>(const FetchRequest& request, const AccountSink&)>;

/// The pages a run asks for when the node refuses the one call as too large for it.
inline constexpr std::uint32_t kFallbackPageSize = 5000;
/// The closing sweeps a consistent copy makes at most.
inline constexpr std::uint32_t kMostSweeps = 4;

/// How a call of the query that failed for a transient reason is tried again: the node's retry
/// policy, the one place its figures are declared.
struct FetchRetries {
  /// Further attempts, over the whole fetch.
  std::uint64_t retries = 0;
  /// The pause before the first further attempt; it doubles for each attempt after it, up to
  /// `longest_retry_pause`, each drawn a little shorter or longer at random (see
  /// fetch_retry_pause). A pause the node asked for (Retry-After) is taken instead, up to
  /// `longest_asked_pause` (the one bound, rpc::kMaxRetryAfter).
  std::chrono::milliseconds first_retry_pause{1000};
  std::chrono::milliseconds longest_retry_pause{30'000};
  std::chrono::milliseconds longest_asked_pause{rpc::kMaxRetryAfter};
};

struct FetchOptions {
  /// Pages of this many accounts; 0: the one call.
  std::uint32_t page_size = 0;
  /// With the one call: when the node refuses it as too large for one, the fetch goes on in pages
  /// of kFallbackPageSize (nothing has been written then: the writes come after the fetch).
  bool fall_back_to_pages = true;
  /// Pages only: the accounts written at or after this slot alone (an incremental run).
  std::optional<std::uint64_t> changed_since_slot{};
  /// Pages only: after the last page, closing sweeps ask for the accounts written since the first
  /// page's slot, then since each sweep's own, until the copy is exact at one slot (see fetch()).
  bool consistent = false;
  /// Calls that failed for a transient reason are tried again so.
  FetchRetries retry{};
  /// Once set, a failed call is not tried again.
  const std::atomic<bool>* stop = nullptr;
};

/// What one walk of the query brought: from the first page (or the one call) to the last.
struct WalkSummary {
  /// Calls that brought their accounts: the pages, or the one call.
  std::uint64_t calls = 0;
  /// The accounts they brought.
  std::uint64_t accounts = 0;
  /// The slot of the first call that gave one.
  std::optional<std::uint64_t> first_slot;
};

/// What the whole fetch brought.
struct FetchSummary {
  /// The walk of the whole program (or of what changed since a slot, for an incremental run).
  WalkSummary walk;
  /// The pages it was asked in: 0 for the one call; kFallbackPageSize when the node refused that.
  std::uint32_t page_size = 0;
  /// The node refused the one call as too large, and the walk went on in pages.
  bool fell_back_to_pages = false;
  /// Consistent copies: the closing sweeps made, their pages and accounts together, and the slot
  /// the copy is exact at (nothing when the sweeps ran out while the chain still moved, or the
  /// node gave no slot).
  std::uint32_t sweeps = 0;
  WalkSummary swept;
  std::optional<std::uint64_t> exact_slot;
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

  /// Fetches every account with `step`, each decided as it arrives, in the order they come:
  ///  - the walk: the one call, or the pages followed from the first (no cursor) to the one that
  ///    gives no next cursor. When the node refuses the one call as too large for it and
  ///    `fall_back_to_pages` holds, one warning says so and how to ask for pages directly, and the
  ///    walk goes on in pages of kFallbackPageSize.
  ///  - with `consistent`, closing sweeps: walks of the accounts written since the walk's first
  ///    slot, then since each sweep's own first slot, while a sweep still brings accounts in more
  ///    than one page, at most kMostSweeps (the log says when they run out). A sweep that brings
  ///    none, or comes in one page (one reply, one slot), leaves the copy exact at its first slot:
  ///    every account holds its state of then, the later state of an address winning as for any
  ///    address that comes twice.
  /// A call that fails for a transient reason is asked again, after its accounts are forgotten and
  /// a pause (one warning each, with its cause), as long as the retries of the whole fetch allow
  /// and no stop was asked for. Every walk ends (WalkGuard): a cursor that comes back, or too many
  /// empty pages in a row, fails it. Fails with the decider's error once it stopped (the spill
  /// file cannot take an account; or "the run stopped on an unexpected error" over what the
  /// decoder threw), else with "failed to fetch program accounts for vmx_token_2022" over the
  /// call's error or the walk's guard.
  boost::asio::awaitable<Result<FetchSummary>> fetch(const FetchStep& step);

  /// Ends the deciding thread once it has decided every account handed over.
  void finish();

 private:
  struct Called {
    FetchOutcome outcome;
    AccountDecider::Mark before;  // where the call's accounts begin
  };
  // How a walk failed: its error as the fetch ends with it, and whether the node refused the one
  // call as too large for it.
  struct WalkFailed {
    Error error;
    bool too_large_for_one_call = false;
  };
  // One walk of `step` from the first page of `request` on; `most_empty` empty pages in a row fail it.
  boost::asio::awaitable<Expected<WalkSummary, WalkFailed>> walk(const FetchStep& step, FetchRequest request,
                                                                 std::uint64_t most_empty);
  boost::asio::awaitable<Result<void>> sweep(const FetchStep& step, FetchSummary& summary);
  boost::asio::awaitable<Called> call(const FetchStep& step, const FetchRequest& request);
  // Whether to ask again after `failure`: pauses and says so when the retries allow.
  boost::asio::awaitable<Result<bool>> pause_for_retry(FetchFailure& failure, const AccountDecider::Mark& before);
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
