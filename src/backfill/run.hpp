#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "chain/pubkey.hpp"
#include "common/error.hpp"
#include "db/upsert_mint_account.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::backfill {

/// The token-2022 program (vmx_token_2022) whose accounts the run fetches:
/// Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf.
inline constexpr chain::Pubkey kToken2022ProgramId{chain::Pubkey::Bytes{
    0x06, 0xdd, 0xf6, 0xe1, 0xd4, 0x67, 0xa8, 0x59, 0xd8, 0x3f, 0x75, 0x01, 0xff, 0xce, 0x05, 0x9a,
    0xa7, 0x93, 0x7c, 0x78, 0xce, 0xfd, 0x04, 0x0f, 0xfc, 0xcf, 0xd2, 0x28, 0xda, 0x06, 0x55, 0x68}};

inline constexpr std::string_view kLogTarget = "backfill_mint_accounts";

/// One fetched account as far as the run uses it: its address and its data bytes. The bytes may
/// live in a memory resource shared by the whole list (see app.cpp), which then must outlive it.
struct FetchedAccount {
  chain::Pubkey pubkey;
  std::pmr::vector<std::uint8_t> data;
};

/// The fetched list, in the node's order. A deque grows without moving what it holds, so a list of
/// millions of accounts is never held twice while the reply is read. Its memory resource may be
/// the one its accounts' bytes live in.
using FetchedAccounts = std::pmr::deque<FetchedAccount>;

/// The outside work the run drives. Production wires the node client, the decoders and the row
/// writer (see app.cpp); tests wire fakes.
struct BackfillSteps {
  /// The one program-accounts query. Its error is the client error; the run adds the context.
  std::function<boost::asio::awaitable<Result<FetchedAccounts>>()> fetch_accounts;
  /// The ledger record of an account; any error means the account is skipped silently.
  std::function<Result<ledger::TokenMetadata>(std::span<const std::uint8_t> data, std::string_view address)>
      decode_metadata;
  /// The account-header version; on error the run writes 0.
  std::function<Result<std::uint8_t>(std::span<const std::uint8_t> data)> read_version;
  /// Writes one row. Borrowed arguments stay alive until the returned task finishes.
  std::function<boost::asio::awaitable<Result<void>>(std::string_view address, std::span<const std::uint8_t> bytes,
                                                     const boost::json::value& document, std::int16_t version)>
      write_row;
  /// Writes rows of distinct addresses together; one outcome per row, in order. Borrowed arguments
  /// stay alive until the returned task finishes. Needed only with a batch size.
  std::function<boost::asio::awaitable<std::vector<Result<void>>>(std::span<const db::MintAccountRow> rows)>
      write_batch;
};

/// Wires writes that write nothing and always succeed, for a dry run: every row counts as written.
/// They complete without waiting, so the run never waits on them.
void wire_dry_run_writes(BackfillSteps& steps);

struct BackfillCounters {
  std::uint64_t total = 0;
  std::uint64_t processed = 0;
  std::uint64_t inserted = 0;
  std::uint64_t failed = 0;
  /// Processed accounts that are not mints with readable metadata.
  std::uint64_t skipped = 0;
};

/// What the run has done so far, for a status display and for the report of an interrupted run.
/// The counters and the phase are written by the run's own thread and read on it too (the
/// display's timer runs on the same event loop); the fetch's counts come from the transfer thread.
struct RunProgress {
  enum class Phase : std::uint8_t { Starting, Fetching, Writing, Finished };
  Phase phase = Phase::Starting;
  std::chrono::steady_clock::time_point phase_started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> accounts_received{0};
  BackfillCounters counters;
  bool dry_run = false;  // nothing is written; the counters say what would be
};

struct RunOptions {
  /// Per-account tasks in flight at once (0 acts as 1); with batches, batches written at once (at
  /// most the pool's connections).
  std::uint64_t concurrency = 32;
  /// 0: one write per account; otherwise rows go to write_batch in batches of at most this many.
  std::uint64_t batch_size = 0;
  /// Kept up to date when given; must outlive the run.
  RunProgress* progress = nullptr;
  /// Once set, no new write starts (the ones under way go on).
  const std::atomic<bool>* stop = nullptr;
};

/// Fetches the program's accounts once, then runs one task per account, in list order, with at most
/// `options.concurrency` (0 acts as 1) in flight, counting results in completion order and logging
/// progress every 100 accounts and a summary. Per-account failures are counted and logged, never
/// returned; the errors are the failed fetch, wrapped as "failed to fetch program accounts for
/// vmx_token_2022", and an exception a step let out, wrapped as "the run stopped on an unexpected
/// error" once every write under way has ended. The accounts of one address are written one after
/// the other in list order, so the later account's row is the one that stays.
///
/// With a batch size, the decoded rows are gathered into batches instead, by address into one lane
/// per writer so that an address seen twice is written in reply order: within a batch the later
/// account's row replaces the earlier one's, across batches a lane writes its batches one after
/// the other. Each account counts when its batch's outcome is known; an account whose row was
/// replaced shares the outcome of the row that replaced it.
boost::asio::awaitable<Result<BackfillCounters>> run_backfill(const BackfillSteps& steps, RunOptions options);

}  // namespace ds::backfill
