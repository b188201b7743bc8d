#include "backfill/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "backfill/config.hpp"
#include "backfill/dotenv.hpp"
#include "backfill/interruption.hpp"
#include "backfill/progress_line.hpp"
#include "backfill/run.hpp"
#include "backfill/terminal_status.hpp"
#include "common/logging.hpp"
#include "db/pg_pool.hpp"
#include "db/upsert_mint_account.hpp"
#include "rpc/rpc_client.hpp"
#include "token/header_version.hpp"
#include "token/token_metadata.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

constexpr int kStartupFailureStatus = 101;
constexpr std::size_t kAccountTypeOffset = 213;
// About 136 years: a budget beyond that is the same as none at all, and fits a clock's range.
constexpr std::uint64_t kLongestRetryBudget = std::uint64_t{1} << 32;

// The query the run makes: every account of the program (or its mints only), whole data in
// base64, confirmed state, and the minimum slot as given (also when it is 0).
rpc::RpcProgramAccountsConfig program_accounts_config(std::uint64_t min_slot, bool mints_only) {
  rpc::RpcProgramAccountsConfig config;
  if (mints_only) {
    // The account-type byte after a mint's base state and padding: 1 marks a mint.
    // "2" is the base58 text of the single byte 1.
    rpc::Memcmp mint_type{kAccountTypeOffset, {rpc::MemcmpEncodedBytes::Kind::Base58, "2", {}}};
    config.filters = std::vector<rpc::RpcFilterType>{std::move(mint_type)};
  }
  config.account_config.encoding = rpc::UiAccountEncoding::Base64;
  config.account_config.commitment = rpc::CommitmentConfig::confirmed();
  config.account_config.min_context_slot = min_slot;
  return config;
}

// The steps of a real run; without a pool (a dry run) every row counts as written and none is.
BackfillSteps production_steps(std::shared_ptr<rpc::RpcClient> client, std::shared_ptr<db::PgPool> pool,
                               std::uint64_t min_slot, bool mints_only, bool skip_unchanged) {
  BackfillSteps steps;
  steps.fetch_accounts = [client, min_slot, mints_only](const AccountSink& sink) -> asio::awaitable<Result<void>> {
    // Each account goes to the run as the reply is read; nothing of the reply is kept here.
    auto fetched = co_await client->get_program_accounts_streaming(
        kToken2022ProgramId, program_accounts_config(min_slot, mints_only),
        [&sink](rpc::KeyedAccount&& keyed) { sink(keyed.first, keyed.second.data); });
    if (!fetched) co_return fail(fetched.error().to_string());
    co_return Result<void>{};
  };
  steps.decode_metadata = token::try_deserialize_token_metadata_into;
  steps.read_version = token::extract_version_from_bytes;
  if (!pool) {
    wire_dry_run_writes(steps);
    return steps;
  }
  steps.write_row = [pool, skip_unchanged](const db::MintAccountRow& row) {
    return db::upsert_mint_account_row(*pool, row, skip_unchanged);
  };
  steps.write_batch = [pool, skip_unchanged](std::span<const db::MintAccountRow> rows) {
    return db::upsert_mint_account_batch(*pool, rows, skip_unchanged);
  };
  return steps;
}

// A start-up failure: the message and its causes on one line of standard error, status 101.
int startup_failure(const Error& error) {
  std::string message;
  for (const auto& part : error.chain()) {
    if (!message.empty()) message += ": ";
    message += part;
  }
  std::fflush(stdout);
  std::fputs((message + "\n").c_str(), stderr);
  return kStartupFailureStatus;
}

// Runs `task` on `io` to its end, acting on SIGINT and SIGTERM and keeping the status line (when
// given) meanwhile, and then lets whatever else it started run out.
template <class T>
T run_to_end(asio::io_context& io, Interruption& interruption, StatusTicker* ticker, asio::awaitable<T> task) {
  std::optional<T> result;
  interruption.listen();
  if (ticker != nullptr) ticker->start();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
    interruption.pause();
    if (ticker != nullptr) ticker->stop();
  });
  io.restart();
  io.run();
  return std::move(*result);
}

}  // namespace

int run_command(int argc, const char* const* argv) {
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io;

  load_dotenv();
  if (!log::install_logging(log::settings_from_environment())) {
    return startup_failure(Error("Unable to install global subscriber"));
  }
  auto parsed = parse_config(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!parsed.config) {
    std::fputs(parsed.output.c_str(), parsed.exit_status == 0 ? stdout : stderr);
    return parsed.exit_status;
  }
  const BackfillConfig config = std::move(*parsed.config);
  RunProgress progress;
  progress.dry_run = config.dry_run;
  Interruption interruption(io, progress);
  // A person at a terminal sees a live status line; a pipe, a file or a scheduler sees what it
  // always saw.
  const auto status = config.no_progress ? nullptr : TerminalStatus::open();
  if (status && ::isatty(STDOUT_FILENO) != 0) log::set_terminal_overlay(status);
  StatusTicker ticker(io, status, progress);
  log::logger(kLogTarget)->info("Starting backfill: vmx_token_2022 mint accounts");

  std::shared_ptr<db::PgPool> pool;
  if (!config.dry_run) {
    db::RetryPolicy retry;
    retry.budget = std::chrono::seconds(std::min<std::uint64_t>(config.db_retry_seconds, kLongestRetryBudget));
    retry.stall_limit = std::chrono::seconds(std::min<std::uint64_t>(config.db_stall_seconds, kLongestRetryBudget));
    auto created = db::create_pg_pool(io.get_executor(), config.database_url, retry);
    if (!created) return startup_failure(created.error());
    pool = std::move(*created);
    interruption.watch(pool);
    // A database that cannot take the rows is found before the node is asked for anything.
    const db::WriteOptions write_options{.skip_unchanged = config.skip_unchanged, .batches = config.batch_size > 0};
    if (auto checked = run_to_end(io, interruption, nullptr, db::check_upsert_target(*pool, write_options)); !checked) {
      return startup_failure(checked.error());
    }
  }

  auto client = rpc::RpcClient::create(config.rpc_url, std::chrono::seconds(config.rpc_timeout_seconds),
                                       &progress.bytes_received);
  if (!client) return startup_failure(std::move(client.error()).context("build rpc client"));
  const BackfillSteps steps = production_steps(std::make_shared<rpc::RpcClient>(std::move(*client)), std::move(pool),
                                               config.min_slot, config.mints_only, config.skip_unchanged);

  auto outcome = run_to_end(io, interruption, &ticker,
                            run_backfill(steps, RunOptions{.concurrency = config.concurrency,
                                                           .batch_size = config.batch_size,
                                                           .progress = &progress,
                                                           .stop = &interruption.stop_flag(),
                                                           .spill_directory = config.spill_dir}));
  if (!outcome) {
    if (status) status->hide();
    std::fflush(stdout);
    std::fputs(outcome.error().report().c_str(), stderr);
    return 1;
  }
  if (status && !config.dry_run) {
    const auto& c = *outcome;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    status->finish(render_summary_line(c.total, c.inserted, c.failed, c.skipped, took.count(), status->color()));
  } else if (status) {
    status->hide();
  }
  if (config.dry_run) {
    // Printed whatever the log filter, since it is what a dry run is for.
    std::string line = fmt::format("Dry run: {} accounts fetched, {} mints would be written, {} accounts skipped",
                                   outcome->total, outcome->inserted, outcome->skipped);
    if (outcome->failed > 0) line += fmt::format(", {} failed", outcome->failed);
    std::fflush(stdout);
    std::fputs((line + "\n").c_str(), stdout);
  }
  return 0;
}

}  // namespace ds::backfill
