#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/account_decider.hpp"
#include "backfill/pipeline/write_context.hpp"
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

/// Takes one account of the reply as it is read, on the thread that reads it. It throws to stop the
/// read, and the fetch then fails.
using AccountSink = std::function<void(const chain::Pubkey& address, std::span<const std::uint8_t> data)>;

/// The outside work the run drives. Production wires the node client, the decoders and the row
/// writer (see app.cpp); tests wire fakes.
struct BackfillSteps {
  /// The one program-accounts query, handing each account to the sink as it arrives. Its error is
  /// the client error; the run adds the context.
  std::function<boost::asio::awaitable<Result<void>>(const AccountSink& sink)> fetch_accounts;
  /// The ledger record of an account; any error means the account is skipped silently.
  pipeline::MetadataDecoder decode_metadata;
  /// The account-header version; on error the run writes 0.
  pipeline::VersionReader read_version;
  /// Writes one row.
  RowWrite write_row;
  /// Writes rows of distinct addresses together. Needed only with a batch size.
  BatchWrite write_batch;
};

/// Wires writes that write nothing and always succeed, for a dry run: every row counts as written.
/// They complete without waiting, so the run never waits on them.
void wire_dry_run_writes(BackfillSteps& steps);

/// Where rows wait for their writes unless the operator says otherwise: TMPDIR, else /tmp.
[[nodiscard]] std::filesystem::path default_spill_directory();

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
  /// The directory of the spill file, where decided rows wait for the writes.
  std::filesystem::path spill_directory = default_spill_directory();
};

/// Fetches the program's accounts once, deciding each as it arrives (skipped, failed, or a row kept
/// in an unlinked spill file in `options.spill_directory`), then writes the rows in reply order with
/// at most `options.concurrency` (0 acts as 1) writes in flight, counting results in completion
/// order and logging progress every 100 accounts and a summary. Per-account failures are counted
/// and logged, never returned. The errors: a spill file that cannot be made or written ("cannot
/// create a spill file in {dir}", "cannot write the spill file in {dir}", before any write), the
/// failed fetch, wrapped as "failed to fetch program accounts for vmx_token_2022" (no row is
/// written), and an exception a step let out, wrapped as "the run stopped on an unexpected error"
/// once every write under way has ended. The accounts of one address are written one after the
/// other in reply order, so the later account's row is the one that stays.
///
/// With a batch size, the decoded rows are gathered into batches instead, by address into one lane
/// per writer so that an address seen twice is written in reply order: within a batch the later
/// account's row replaces the earlier one's, across batches a lane writes its batches one after
/// the other. Each account counts when its batch's outcome is known; an account whose row was
/// replaced shares the outcome of the row that replaced it.
boost::asio::awaitable<Result<BackfillCounters>> run_backfill(const BackfillSteps& steps, RunOptions options);

}  // namespace ds::backfill
