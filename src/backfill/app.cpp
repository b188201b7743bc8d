#include "backfill/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "backfill/config.hpp"
#include "backfill/dotenv.hpp"
#include "backfill/exit_status.hpp"
#include "backfill/interruption.hpp"
#include "backfill/pipeline/refusal_advice.hpp"
#include "backfill/pipeline/spill_file.hpp"
#include "backfill/progress_line.hpp"
#include "backfill/run.hpp"
#include "backfill/run_lease_keeper.hpp"
#include "backfill/run_report.hpp"
#include "backfill/terminal_status.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "db/init_schema.hpp"
#include "db/pg_pool.hpp"
#include "db/prune_mint_accounts.hpp"
#include "db/row_pipeline.hpp"
#include "db/run_lease.hpp"
#include "db/run_record.hpp"
#include "db/server_time.hpp"
#include "db/upsert_mint_account.hpp"
#include "db/verify_mint_accounts.hpp"
#include "rpc/errors/failure_class.hpp"
#include "rpc/rpc_client.hpp"
#include "token/header_version.hpp"
#include "token/token_metadata.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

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

using pipeline::AccountSink;
using pipeline::FetchedPart;
using pipeline::FetchFailure;
using pipeline::FetchOutcome;
using pipeline::FetchRequest;

// A failed node call as the run sees it: its words (with what to try, for a refusal that has a way
// round), whether another attempt may pass, and whether pages would.
FetchFailure fetch_failure(const rpc::ClientError& error, const FetchRequest& request, const BackfillConfig& config) {
  FetchFailure failure{Error(error.to_string()), rpc::is_transient(error), rpc::requested_pause(error)};
  const auto refusal = rpc::refusal_of(error);
  failure.too_large_for_one_call = refusal == rpc::Refusal::TooLarge && request.page_size == 0;
  const pipeline::RefusedQuery query{request.page_size, config.mints_only, config.one_call_only};
  if (auto advice = pipeline::what_to_try(refusal, query)) failure.error = std::move(failure.error).context(*advice);
  return failure;
}

// The transport's own retry after a 429 counts and shows as the run's retries do.
void announce_transport_retry(const rpc::TransportRetry& retry, RunProgress& progress) {
  ++progress.node_retries;
  log::logger(kLogTarget)
      ->warn("the node call failed ({}); trying again in {} (429 retry {} of {} within this call)", retry.cause,
             seconds_text(retry.pause), retry.retry, rpc::kTooManyRequestsRetries);
}

// What the database said before the fetch that the prune needs.
struct BeforeTheFetch {
  /// When the fetch began, on the server's clock.
  db::ServerTime fetch_began;
  /// The largest mint count of the recent complete runs, with the runs table.
  std::optional<std::uint64_t> largest_recent_mints;
};

// The steps of a real run; without a pool (a dry run) every row counts as written and none is.
BackfillSteps production_steps(std::shared_ptr<rpc::RpcClient> client, std::shared_ptr<db::PgPool> pool,
                               const BackfillConfig& config, const BeforeTheFetch& before,
                               std::shared_ptr<db::FirstFill> first_fill) {
  BackfillSteps steps;
  steps.fetch_accounts = [client, config](const FetchRequest& request,
                                          const AccountSink& sink) -> asio::awaitable<FetchOutcome> {
    // Each account goes to the run as the reply is read; nothing of the reply is kept here.
    const auto take = [&sink](rpc::KeyedAccount&& keyed) { return sink(keyed.first, keyed.second.data); };
    if (request.page_size == 0) {
      auto fetched = co_await client->get_program_accounts_streaming(
          kToken2022ProgramId, program_accounts_config(config.min_slot, config.mints_only), take);
      if (!fetched) co_return tl::unexpected(fetch_failure(fetched.error(), request, config));
      co_return FetchedPart{*fetched, std::nullopt};
    }
    rpc::RpcProgramAccountsV2Config page;
    page.config = program_accounts_config(config.min_slot, config.mints_only);
    page.config.with_context = true;  // the slot of each page: the first is the one the run reports
    page.limit = request.page_size;
    page.pagination_key = request.cursor;
    page.changed_since_slot = request.changed_since_slot;
    auto fetched = co_await client->get_program_accounts_page(kToken2022ProgramId, std::move(page), take);
    if (!fetched) {
      if (rpc::is_method_not_found(fetched.error())) {
        co_return tl::unexpected(
            FetchFailure{Error(fetched.error().to_string())
                             .context("the node has no paged program-accounts query (getProgramAccountsV2); without "
                                      "--page-size the run asks for every account in one getProgramAccounts call"),
                         false, std::nullopt});
      }
      co_return tl::unexpected(fetch_failure(fetched.error(), request, config));
    }
    co_return FetchedPart{fetched->slot, std::move(fetched->next_pagination_key)};
  };
  steps.decode_metadata = token::try_deserialize_token_metadata_into;
  steps.read_version = token::extract_version_from_bytes;
  if (!pool) {
    wire_dry_run_writes(steps);
    return steps;
  }
  // The rows in flight spread over the pool's connections, several to a connection.
  const auto depth = static_cast<std::size_t>(
      (std::max<std::uint64_t>(config.concurrency, 1) + db::kMaxPoolConnections - 1) / db::kMaxPoolConnections);
  steps.write_row = [pipeline = db::RowPipeline::create(pool, config.skip_unchanged, depth)](
                        const db::MintAccountRow& row) { return pipeline->write(row); };
  steps.write_batch = [pool, first_fill,
                       skip_unchanged = config.skip_unchanged](std::span<const db::MintAccountRow> rows) {
    return db::upsert_mint_account_batch(*pool, rows, skip_unchanged, first_fill.get());
  };
  steps.prune = [pool, limit = config.prune_limit_percent, before](const db::KeptAddresses& kept, std::uint64_t mints) {
    db::PruneLimits limits{limit, before.fetch_began, std::nullopt};
    if (before.largest_recent_mints) limits.history = db::PruneLimits::History{mints, *before.largest_recent_mints};
    return db::prune_mint_accounts(*pool, kept, limits);
  };
  // A batch size also sets how many rows a statement of the comparison holds.
  const db::VerifyOptions verify_options{
      .count_extra = !config.changed_since_slot,
      .batch_rows = config.batch_size > 0 ? static_cast<std::size_t>(config.batch_size) : std::size_t{1000}};
  steps.verify = [pool, verify_options](const db::VerifiedRows& rows) {
    return db::verify_mint_accounts(*pool, rows, verify_options);
  };
  return steps;
}

// A start-up failure: the message and its causes on one line of standard error, status 101.
int startup_failure(const Error& error) {
  std::fflush(stdout);
  std::fputs((error.one_line() + "\n").c_str(), stderr);
  return exit_code(ExitStatus::StartupFailed);
}

// What the run did, as far as it got, for --report; without an exit status, the report of a run
// that has just started (no end time).
RunReport report_of(const BackfillConfig& config, const RunProgress& progress, const db::PgPool* pool,
                    std::chrono::system_clock::time_point started, std::optional<int> exit_status,
                    std::optional<std::string> cause) {
  RunReport report;
  report.exit_status = exit_status;
  report.started = started;
  if (exit_status) report.ended = std::chrono::system_clock::now();
  for (const auto& failed : progress.failed_rows.by_rows()) {
    report.failed_causes.push_back(
        {failed.words, failed.sqlstate.empty() ? std::nullopt : std::optional(failed.sqlstate), failed.rows,
         failed.first_address.empty() ? std::nullopt : std::optional(failed.first_address)});
  }
  // Rows that failed are the cause of a run that otherwise went well: the main one.
  if (!cause && !progress.failed_rows.empty()) {
    cause = FailedRows::describe(progress.failed_rows.by_rows().front());
  }
  report.cause = std::move(cause);
  report.database_outages = pool != nullptr ? pool->outages_waited_out() : 0;
  report.node_retries = progress.node_retries.load();
  const auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
  double write_seconds = 0;
  // The phase under way when the run ended counts as far as it got.
  for (const auto& phase : progress.phases_so_far()) {
    report.phases.push_back({std::string(phase_name(phase.phase)), seconds(phase.took)});
    if (phase.phase == Phase::Writing) write_seconds += seconds(phase.took);
  }
  const auto& counts = progress.counts;
  // Until the writes begin their counts are empty: what the fetch has brought is in its own counts.
  report.accounts_fetched = std::max(counts.total, progress.decided.accounts());
  report.mints = progress.decided.mints();
  report.rows_written = counts.written;
  report.rows_failed = counts.failed;
  report.accounts_skipped = counts.skipped;
  if (config.skip_unchanged) report.rows_changed = counts.changed;
  if (config.prune) report.rows_pruned = progress.pruned.value_or(0);
  if (progress.prune_held) {
    report.prune_held =
        progress.prune_held->guard == RunProgress::PruneGuard::TableShare ? "table_share" : "recent_runs";
    report.rows_prune_held = progress.prune_held->rows;
  }
  report.run_id = progress.run_id;
  report.verify = config.verify;
  if (const auto& verified = progress.verified) {
    report.rows_equal = verified->equal;
    report.rows_missing = verified->missing;
    report.rows_differing = verified->differing;
    report.rows_extra = verified->extra;
  }
  report.context_slot = progress.context_slot;
  report.page_size = progress.page_size;
  report.exact_slot = progress.exact_slot;
  report.bytes_received = progress.bytes_received.load();
  report.rows_per_second = rows_per_second(counts.written, write_seconds);
  report.dry_run = config.dry_run;
  report.command_version = std::string(command_version());
  return report;
}

// Writes the run report when one was asked for; a report that cannot be written is said on
// standard error, and the exit status stays what the run made it.
void write_run_report(const std::optional<ReportDestination>& destination, const BackfillConfig& config,
                      const RunProgress& progress, const db::PgPool* pool,
                      std::chrono::system_clock::time_point started, std::optional<int> exit_status,
                      std::optional<std::string> cause) {
  if (!destination) return;
  auto written = write_report(*destination, report_of(config, progress, pool, started, exit_status, std::move(cause)));
  if (!written) {
    std::fflush(stdout);
    std::fputs((written.error().one_line() + "\n").c_str(), stderr);
  }
}

// More rows failed than --max-failed-rows allows: the count and the limit, over the causes.
Error too_many_failed_rows(const FailedRows& failed, std::uint64_t limit) {
  const auto causes = failed.by_rows();
  // The causes, innermost last as a chain reads: the main one first under the message.
  Error error(causes.empty() ? std::string("no cause was kept") : FailedRows::describe(causes.back()));
  for (auto it = causes.rbegin() + (causes.empty() ? 0 : 1); it != causes.rend(); ++it) {
    error = std::move(error).context(FailedRows::describe(*it));
  }
  return std::move(error).context(fmt::format("{} {} failed, more than --max-failed-rows {} allows", failed.rows(),
                                              failed.rows() == 1 ? "row" : "rows", limit));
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

// The figures of the report as the run's record keeps them.
db::RunEnd run_end_of(const RunReport& report) {
  db::RunEnd end;
  end.exit_status = report.exit_status.value_or(exit_code(ExitStatus::RunFailed));
  end.cause = report.cause;
  // A fetch that failed or was cut short is complete at no slot; with --consistent, the copy is
  // exact at the slot its sweeps found, else complete at its first page's.
  if (report.exit_status == exit_code(ExitStatus::Finished)) {
    end.complete_at_slot = report.exact_slot ? report.exact_slot : report.context_slot;
  }
  end.accounts_fetched = report.accounts_fetched;
  end.mints = report.mints;
  end.rows_written = report.rows_written;
  end.rows_failed = report.rows_failed;
  end.accounts_skipped = report.accounts_skipped;
  end.rows_changed = report.rows_changed;
  end.rows_pruned = report.rows_pruned;
  end.prune_held_rows = report.rows_prune_held;
  return end;
}

std::string this_host() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "unknown";
  return name.data();
}

// When the command started: the run report's start time and the summary's seconds.
struct StartTimes {
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point system = std::chrono::system_clock::now();
};

// The run of a parsed configuration, from the database check to the exit status, with the status
// line, the signal handler and the run report around it.
class Command {
 public:
  Command(BackfillConfig config, std::optional<ReportDestination> destination, StartTimes started)
      : started_(started), config_(std::move(config)), report_(std::move(destination)), interruption_(io_, progress_) {
    progress_.dry_run = config_.dry_run;
    progress_.shows_unchanged = config_.skip_unchanged && !config_.dry_run && !config_.verify;
    interruption_.on_exit([this](int exit_status) { report(exit_status, "interrupted by a signal"); });
    // A person at a terminal sees a live status line; a pipe, a file or a scheduler sees what it
    // always saw.
    status_ = config_.no_progress ? nullptr : TerminalStatus::open();
    if (status_ && ::isatty(STDOUT_FILENO) != 0) log::set_terminal_overlay(status_);
  }

  int run() {
    // A run killed outright leaves this report, not the last run's, to say it never ended.
    report(std::nullopt, std::nullopt);
    StatusTicker ticker(io_, status_, progress_);
    log::logger(kLogTarget)->info("Starting backfill: vmx_token_2022 mint accounts");
    auto pool = open_database();
    if (!pool) return failed_to_start(pool.error());
    if (*pool) {
      if (auto ended = prepare_runs(**pool)) return *ended;
    }
    rpc::TransportOptions transport{
        .timeout = std::chrono::seconds(config_.rpc_timeout_seconds),
        .downloaded = &progress_.bytes_received,
        .on_retry = [this](const rpc::TransportRetry& retry) { announce_transport_retry(retry, progress_); },
        .requests_per_second = static_cast<std::uint32_t>(config_.rpc_rate)};
    auto client = rpc::RpcClient::create(config_.rpc_url, std::move(transport));
    if (!client) return failed_to_start(std::move(client.error()).context("build rpc client"));
    const BackfillSteps steps = production_steps(std::make_shared<rpc::RpcClient>(std::move(*client)), std::move(*pool),
                                                 config_, before_, first_fill_);
    if (auto ended = take_lease()) return *ended;
    auto outcome = run_to_end(io_, interruption_, &ticker, run_keeping_the_lease(steps));
    if (!outcome) return failed(outcome.error());
    if (keeper_ && keeper_->lost()) return lost_the_lease();
    return finished(*outcome);
  }

 private:
  // The pool, once a database check found that the server can take the rows (after --init-schema
  // made what was missing); nullptr for a dry run, which needs no database.
  Result<std::shared_ptr<db::PgPool>> open_database() {
    if (config_.dry_run) return std::shared_ptr<db::PgPool>();
    auto pool = db::create_pg_pool(io_.get_executor(), config_.database_url, retry_policy());
    if (!pool) return tl::unexpected(std::move(pool.error()));
    pool_ = *pool;  // for the report's count of outages
    interruption_.watch(*pool);
    if (config_.init_schema) {
      auto created = run_to_end(io_, interruption_, nullptr, db::init_schema(**pool));
      if (!created) return tl::unexpected(std::move(created.error()));
      auto log = log::logger(kLogTarget);
      if (created->mint_accounts) log->info("created the table public.mint_accounts (--init-schema)");
      if (created->runs) log->info("created the table public.backfill_mint_accounts_runs (--init-schema)");
    }
    // A database that cannot take the rows is found before the node is asked for anything.
    const db::WriteOptions write_options{.skip_unchanged = config_.skip_unchanged, .batches = config_.batch_size > 0};
    if (auto checked =
            run_to_end(io_, interruption_, nullptr, db::check_upsert_target(**pool, write_options, first_fill_.get()));
        !checked) {
      return tl::unexpected(std::move(checked.error()));
    }
    return pool;
  }

  db::RetryPolicy retry_policy() const {
    db::RetryPolicy retry;
    retry.budget = std::chrono::seconds(std::min<std::uint64_t>(config_.db_retry_seconds, kLongestRetryBudget));
    retry.stall_limit = std::chrono::seconds(std::min<std::uint64_t>(config_.db_stall_seconds, kLongestRetryBudget));
    return retry;
  }

  // What the runs table and the prune need before the fetch: whether the table is there, the slot
  // of `--changed-since-slot last` (into the configuration), the server's time and the recent
  // runs' largest mint count. The status to end with when the run cannot go on.
  std::optional<int> prepare_runs(db::PgPool& pool) {
    auto log = log::logger(kLogTarget);
    const auto asked = [&](auto task) { return run_to_end(io_, interruption_, nullptr, std::move(task)); };
    const auto lost = [&](Error error) {
      return failed_to_start(std::move(error).context("Failed to connect to the database"));
    };
    auto present = asked(db::runs_table_exists(pool));
    if (!present) return lost(std::move(present.error()));
    runs_table_ = *present;
    if (!runs_table_ && !config_.verify) {
      log->info(
          "the table public.backfill_mint_accounts_runs is absent: this run keeps no record and takes no lease "
          "(sql/backfill_mint_accounts_runs.sql or --init-schema creates it)");
    }
    if (config_.changed_since_last) {
      if (!runs_table_) {
        return rejected(
            "--changed-since-slot last needs the table public.backfill_mint_accounts_runs, which is absent "
            "(sql/backfill_mint_accounts_runs.sql or --init-schema creates it)");
      }
      auto last = asked(db::last_good_run(pool));
      if (!last) return lost(std::move(last.error()));
      if (!*last) {
        return rejected(
            "--changed-since-slot last: no run in public.backfill_mint_accounts_runs has ended with status 0 and "
            "no failed row at a known slot yet; run a full one first");
      }
      config_.changed_since_slot = (*last)->complete_at_slot;
      log->info("--changed-since-slot last: slot {}, where run {} was complete", (*last)->complete_at_slot,
                (*last)->run_id);
    }
    if (!config_.prune) return std::nullopt;
    // Rows any writer stores from now on are newer than what the reply can say of them: the
    // prune leaves them alone.
    auto now = asked(db::server_now(pool));
    if (!now) return lost(std::move(now.error()));
    before_.fetch_began = *now;
    if (runs_table_) {
      auto largest = asked(db::largest_recent_mints(pool));
      if (!largest) return lost(std::move(largest.error()));
      before_.largest_recent_mints = *largest;
    }
    return std::nullopt;
  }

  // A run that writes, with the runs table, takes the lease: the record and the lease have a pool
  // of their own, which lends on while a stop keeps the writers' pool from starting anything. The
  // status to end with when another run holds it.
  std::optional<int> take_lease() {
    if (!runs_table_ || config_.verify || config_.dry_run) return std::nullopt;
    record_pool_ = db::create_pg_pool(io_.get_executor(), config_.database_url, retry_policy()).value();
    const db::RunStart start{config_.changed_since_slot, this_host(), static_cast<std::int32_t>(::getpid()),
                             std::string(command_version())};
    auto lease = run_to_end(io_, interruption_, nullptr, db::take_run_lease(*record_pool_, start));
    if (lease && lease->holder && config_.wait_for_lease_seconds > 0) {
      log::logger(kLogTarget)
          ->info("another run holds the lease of public.mint_accounts: {}; waiting up to {} s for it",
                 db::describe(*lease->holder), config_.wait_for_lease_seconds);
      lease =
          run_to_end(io_, interruption_, nullptr,
                     db::take_run_lease(*record_pool_, start, std::chrono::seconds(config_.wait_for_lease_seconds)));
    }
    if (!lease) return failed_to_start(lease.error());
    if (!lease->taken) {
      const auto words =
          fmt::format("another run holds the lease of public.mint_accounts: {}; this run ends before its fetch{}",
                      db::describe(*lease->holder),
                      config_.wait_for_lease_seconds > 0 ? fmt::format(" (waited {} s)", config_.wait_for_lease_seconds)
                                                         : std::string(" (--wait-for-lease waits for it)"));
      return ended_with(ExitStatus::LeaseHeld, words);
    }
    progress_.run_id = lease->taken->run_id;
    keeper_.emplace(io_.get_executor(), record_pool_, lease->taken->run_id, [this] { interruption_.request_stop(); });
    interruption_.before_exit([this](int exit_status) -> asio::awaitable<void> {
      keeper_->stop();
      (void)co_await db::complete_run(*record_pool_, *progress_.run_id,
                                      run_end_of(report_of(config_, progress_, pool_.get(), started_.system,
                                                           exit_status, "interrupted by a signal")));
    });
    return std::nullopt;
  }

  // The run, with its lease renewed beside it for as long as it goes.
  asio::awaitable<Result<RunCounts>> run_keeping_the_lease(const BackfillSteps& steps) {
    if (keeper_) keeper_->start();
    auto outcome = co_await run_backfill(steps, run_options());
    if (keeper_) keeper_->stop();
    co_return outcome;
  }

  // Records how the run ended, however it ended, and gives up the lease.
  void complete(int exit_status, const std::optional<std::string>& cause) {
    if (!keeper_) return;
    keeper_->stop();
    auto recorded = run_to_end(
        io_, interruption_, nullptr,
        db::complete_run(*record_pool_, *progress_.run_id,
                         run_end_of(report_of(config_, progress_, pool_.get(), started_.system, exit_status, cause))));
    if (!recorded) log::logger(kLogTarget)->warn("{} (its lease lapses unrenewed)", recorded.error().one_line());
  }

  // Ends with `status` and `words` on standard error, in the record and in the report.
  int ended_with(ExitStatus status, const std::string& words) {
    if (status_) status_->hide();
    std::fflush(stdout);
    std::fputs((words + "\n").c_str(), stderr);
    complete(exit_code(status), words);
    report(exit_code(status), words);
    return exit_code(status);
  }

  int lost_the_lease() {
    return ended_with(ExitStatus::LeaseHeld,
                      fmt::format("run {} lost its lease of public.mint_accounts to another run (it lapsed unrenewed); "
                                  "no new write was started",
                                  *progress_.run_id));
  }

  RunOptions run_options() {
    return RunOptions{.concurrency = config_.concurrency,
                      .batch_size = config_.batch_size,
                      .progress = &progress_,
                      .stop = &interruption_.stop_flag(),
                      .spill_directory = config_.spill_dir,
                      .page_size = static_cast<std::uint32_t>(config_.page_size),
                      .fall_back_to_pages = !config_.one_call_only,
                      .changed_since_slot = config_.changed_since_slot,
                      .consistent = config_.consistent,
                      .fetch_retry = {.retries = config_.rpc_retries},
                      .prune = config_.prune,
                      .prune_limit_percent = config_.prune_limit_percent,
                      .verify = config_.verify};
  }

  int failed_to_start(const Error& error) {
    const int exit_status = startup_failure(error);
    report(exit_status, error.one_line());
    return exit_status;
  }

  // A setting the database refused once asked (`--changed-since-slot last` without a run to go on
  // from): status 2 and the words on standard error, as for the command line; the report, which
  // said the run had started, says how it ended.
  int rejected(const std::string& message) {
    std::fflush(stdout);
    std::fputs(fmt::format("error: {}\n", message).c_str(), stderr);
    const int exit_status = exit_code(ExitStatus::UsageRejected);
    report(exit_status, message);
    return exit_status;
  }

  int failed(const Error& error) {
    if (status_) status_->hide();
    std::fflush(stdout);
    std::fputs(error.report().c_str(), stderr);
    const int exit_status = exit_code(ExitStatus::RunFailed);
    complete(exit_status, error.report());
    report(exit_status, error.report());
    return exit_status;
  }

  int finished(const RunCounts& counts) {
    if (status_ && !config_.dry_run && !config_.verify) {
      // The status line's counts (the run's last), over the whole run rather than its last phase.
      auto summary = StatusTicker::snapshot(progress_);
      summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_.steady).count();
      status_->finish(summary);
    } else if (status_) {
      status_->hide();
    }
    if (config_.dry_run) {
      // Printed whatever the log filter, since it is what a dry run is for.
      std::string line = fmt::format("Dry run: {} accounts fetched, {} mints would be written, {} accounts skipped",
                                     counts.total, counts.written, counts.skipped);
      if (counts.failed > 0) line += fmt::format(", {} failed", counts.failed);
      std::fflush(stdout);
      std::fputs((line + "\n").c_str(), stdout);
    }
    if (config_.verify && progress_.verified) return verified(*progress_.verified);
    if (config_.max_failed_rows && counts.failed > *config_.max_failed_rows) {
      const auto too_many = too_many_failed_rows(progress_.failed_rows, *config_.max_failed_rows);
      std::fflush(stdout);
      std::fputs(too_many.report().c_str(), stderr);
      const int too_many_status = exit_code(ExitStatus::TooManyFailedRows);
      complete(too_many_status, too_many.report());
      report(too_many_status, too_many.report());
      return too_many_status;
    }
    const int exit_status = exit_code(ExitStatus::Finished);
    complete(exit_status, std::nullopt);
    report(exit_status, std::nullopt);
    return exit_status;
  }

  // The end of a --verify run: one line of counts whatever the log filter, as for a dry run, and
  // its own status when the table differs.
  int verified(const db::VerifyOutcome& outcome) {
    const bool matches = pipeline::table_matches(outcome, progress_);
    std::string line = fmt::format("Verify: {} mints compared, {} equal, {} missing, {} differing",
                                   outcome.equal + outcome.missing + outcome.differing, outcome.equal, outcome.missing,
                                   outcome.differing);
    line += outcome.extra ? fmt::format(", {} no longer in the reply", *outcome.extra)
                          : std::string(", rows no longer in the reply not counted");
    if (progress_.decided.failed() > 0) line += fmt::format(", {} accounts not compared", progress_.decided.failed());
    line += matches ? "; the table matches" : "; the table differs";
    std::fflush(stdout);
    std::fputs((line + "\n").c_str(), stdout);
    const auto status = matches ? ExitStatus::Finished : ExitStatus::TableDiffers;
    report(exit_code(status), matches ? std::nullopt : std::optional<std::string>(line));
    return exit_code(status);
  }

  // Without an exit status: the report of a run that has just started.
  void report(std::optional<int> exit_status, std::optional<std::string> cause) {
    write_run_report(report_, config_, progress_, pool_.get(), started_.system, exit_status, std::move(cause));
  }

  const StartTimes started_;
  asio::io_context io_;
  // Fixed once the database has given the slot of `--changed-since-slot last`.
  BackfillConfig config_;
  // Where the report goes, opened when the command started; nothing without --report.
  const std::optional<ReportDestination> report_;
  RunProgress progress_;
  std::shared_ptr<db::PgPool> pool_;
  Interruption interruption_;
  std::shared_ptr<TerminalStatus> status_;
  bool runs_table_ = false;
  BeforeTheFetch before_;
  std::shared_ptr<db::PgPool> record_pool_;
  std::optional<RunLeaseKeeper> keeper_;
  // Whether the batches go by COPY: the check found the table empty (see db::FirstFill).
  const std::shared_ptr<db::FirstFill> first_fill_ = std::make_shared<db::FirstFill>();
};

}  // namespace

int run_command(int argc, char** argv) {
  const StartTimes started;
  load_dotenv();
  if (!log::install_logging(log::settings_from_environment())) {
    return startup_failure(Error("Unable to install global subscriber"));
  }
  auto parsed = parse_config(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!parsed.config) {
    std::fputs(parsed.output.c_str(), parsed.exit_status == 0 ? stdout : stderr);
    return parsed.exit_status;
  }
  hide_secret_arguments(argc, argv);
  BackfillConfig config = std::move(*parsed.config);
  std::optional<ReportDestination> report;
  if (!config.report_path.empty()) {
    // A report that could not be written at the end would leave a scheduler reading an old one.
    auto destination = check_report_path(config.report_path);
    if (!destination) {
      std::fputs(fmt::format("error: --report: {}\n", destination.error().one_line()).c_str(), stderr);
      return exit_code(ExitStatus::UsageRejected);
    }
    report = std::move(*destination);
  }
  // Found now rather than after the database check and the fetch.
  if (auto spill = pipeline::check_spill_directory(config.spill_dir); !spill) {
    std::fputs(fmt::format("error: --spill-dir: {}\n", spill.error().one_line()).c_str(), stderr);
    return exit_code(ExitStatus::UsageRejected);
  }
  Command command(std::move(config), std::move(report), started);
  return command.run();
}

}  // namespace ds::backfill
