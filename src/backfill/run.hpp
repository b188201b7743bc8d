#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backfill/pipeline/account_decider.hpp"
#include "backfill/pipeline/fetch_stage.hpp"
#include "backfill/pipeline/prune_stage.hpp"
#include "backfill/pipeline/run_progress.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "backfill/pipeline/verify_stage.hpp"
#include "backfill/pipeline/write_context.hpp"
#include "chain/pubkey.hpp"
#include "common/error.hpp"

namespace ds::backfill {

/// The token-2022 program (vmx_token_2022) whose accounts the run fetches:
/// Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf.
inline constexpr chain::Pubkey kToken2022ProgramId{chain::Pubkey::Bytes{
    0x06, 0xdd, 0xf6, 0xe1, 0xd4, 0x67, 0xa8, 0x59, 0xd8, 0x3f, 0x75, 0x01, 0xff, 0xce, 0x05, 0x9a,
    0xa7, 0x93, 0x7c, 0x78, 0xce, 0xfd, 0x04, 0x0f, 0xfc, 0xcf, 0xd2, 0x28, 0xda, 0x06, 0x55, 0x68}};

/// The outside work the run drives, one piece for each stage. Production wires the node client,
/// the decoders and the row writer (see app.cpp); tests wire fakes.
struct BackfillSteps {
  /// The program-accounts query (the fetch stage).
  pipeline::FetchStep fetch_accounts;
  /// The ledger record of an account; any error means the account is skipped silently.
  pipeline::MetadataDecoder decode_metadata;
  /// The account-header version; on error the run writes 0.
  pipeline::VersionReader read_version;
  /// Writes one row (the write stage, one statement per account).
  pipeline::RowWrite write_row;
  /// Writes rows of distinct addresses together. Needed only with a batch size.
  pipeline::BatchWrite write_batch;
  /// Needed only when the run prunes.
  pipeline::PruneStep prune;
  /// Needed only when the run verifies.
  pipeline::VerifyStep verify;
};

/// Wires writes that write nothing and always succeed, for a dry run: every row counts as written.
/// They complete without waiting, so the run never waits on them.
void wire_dry_run_writes(BackfillSteps& steps);

struct RunOptions {
  /// Per-account tasks in flight at once (0 acts as 1); with batches, batches written at once (at
  /// most the pool's connections).
  std::uint64_t concurrency = 32;
  /// 0: one write per account; otherwise rows go to write_batch in batches of at most this many.
  std::uint64_t batch_size = 0;
  /// A batch is also cut once its rows hold this many bytes (see pipeline::write_batches).
  std::size_t batch_bytes = pipeline::kBatchBytes;
  /// What the writes hold at most at once, all writers together (see pipeline::WriteBudget).
  std::size_t write_memory_bytes = pipeline::kWriteMemoryBytes;
  /// Kept up to date when given; must outlive the run.
  RunProgress* progress = nullptr;
  /// Once set, no new write starts (the ones under way go on).
  const std::atomic<bool>* stop = nullptr;
  /// The directory of the spill file, where decided rows wait for the writes.
  std::filesystem::path spill_directory = pipeline::default_spill_directory();
  /// How the query is asked: pages of this many accounts, or 0 for the one call, which falls
  /// back to pages when the node refuses it as too large unless `fall_back_to_pages` is off; only
  /// what changed since a slot; with closing sweeps (see pipeline::FetchStage::fetch).
  std::uint32_t page_size = 0;
  bool fall_back_to_pages = true;
  std::optional<std::uint64_t> changed_since_slot{};
  bool consistent = false;
  /// How a call of the query that failed for a transient reason is tried again, over the whole run.
  pipeline::FetchRetries fetch_retry{};
  /// After a run whose fetch completed and in which no account failed, delete the rows of mints
  /// the reply did not hold, unless they are more than `prune_limit_percent` of the table.
  bool prune = false;
  std::uint64_t prune_limit_percent = 10;
  /// Compare the fetched rows with the table instead of writing them (then nothing is written or
  /// pruned).
  bool verify = false;
};

/// Drives the stages of a run, each a unit of pipeline/: fetch (in one call, or page after page,
/// each account decided as it arrives: skipped, failed, or a row kept in an unlinked spill file in
/// `options.spill_directory`), write (the rows in reply order, with at most `options.concurrency`
/// (0 acts as 1) writes in flight, counting results in completion order and logging progress every
/// 100 accounts and a summary), and with `options.prune`, prune (the rows of mints the reply did
/// not hold are deleted, when nothing failed and the run was not stopped). Per-account failures
/// are counted and logged, never returned. The errors: a spill file that cannot be made or written
/// ("cannot create a spill file in {dir}", "cannot write the spill file in {dir}", before any
/// write), the failed fetch, wrapped as "failed to fetch program accounts for vmx_token_2022" (no
/// row is written), an exception a step let out, wrapped as "the run stopped on an unexpected
/// error" once every write under way has ended, and a failed prune ("failed to prune
/// public.mint_accounts"). The accounts of one address are written one after the other in reply
/// order, so the later account's row is the one that stays. A call that fails for a transient
/// reason is made again, as `options.fetch_retry` allows, after the accounts it brought have
/// been dropped; each retry logs one warning with its cause.
///
/// With a batch size, the decoded rows are gathered into batches instead, by address into one lane
/// per writer so that an address seen twice is written in reply order: within a batch the later
/// account's row replaces the earlier one's, across batches a lane writes its batches one after
/// the other. Each account counts when its batch's outcome is known; an account whose row was
/// replaced shares the outcome of the row that replaced it.
///
/// With `options.verify`, the verify stage takes the place of the write and prune stages: the rows
/// are compared with the table, its outcome goes to `progress.verified`, and nothing is written.
///
/// The progress's phase follows the stages, and is Finished when the run ends, unless a stop
/// ended it (the phase it was stopped in then stays, for the signal handler to say).
boost::asio::awaitable<Result<RunCounts>> run_backfill(const BackfillSteps& steps, RunOptions options);

}  // namespace ds::backfill
