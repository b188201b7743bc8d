#include "db/upsert_mint_account.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "common/logging.hpp"
#include "db/row_arrays.hpp"

namespace ds::db {
namespace {

struct WriteFailure {
  enum class Kind : std::uint8_t {
    Refused,  // the statement reached a working server, which refused it
    Lost,     // its connection was lost under it: the outcome is unknown
    Other,    // no connection to send it on
  };
  Error error;
  Kind kind = Kind::Other;
};

// The rows the statement changed, as the server counted them.
using Sent = Expected<std::uint64_t, WriteFailure>;

// Runs `send` (a statement on the connection it is given) on a connection from `pool`, and commits
// what it left open. When the connection is lost under it, it is sent again on a fresh connection
// as `retries` allows for the rows whose lost sends are `losses`, or not at all without `retries`.
// The statements are idempotent, so one whose connection was lost, with an unknown outcome, is
// simply sent again once the server is back.
template <class Send>
boost::asio::awaitable<Sent> run_statement(PgPool& pool, Send send, LossRetries* retries = nullptr,
                                           LossRetries::Losses* losses = nullptr) {
  for (;;) {
    auto connection = co_await pool.get();
    if (!connection) {
      co_return tl::unexpected(
          WriteFailure{std::move(connection.error()).context("failed to get postgres client from pool")});
    }
    Result<void> executed;
    const auto outages = pool.outages_noted();
    {
      const PgPool::StatementInFlight in_flight(pool);
      executed = co_await send(**connection);
      // The rows count as written once they are committed, not when the statement is answered.
      if (executed) executed = co_await (*connection)->commit_open_transaction();
    }
    if (executed) {
      pool.note_working(outages);
      co_return Sent{(*connection)->last_rows_affected()};
    }
    const bool lost = (*connection)->lost_in_last_command();
    if (!lost || retries == nullptr || !retries->retry_after_loss(*losses)) {
      co_return tl::unexpected(WriteFailure{std::move(executed.error()).context("failed inserting mint account db"),
                                            lost ? WriteFailure::Kind::Lost : WriteFailure::Kind::Refused});
    }
  }
}

// Runs `sql` with `params`, as run_statement does.
boost::asio::awaitable<Sent> execute(PgPool& pool, const char* sql, std::span<const PgParam> params,
                                     LossRetries* retries = nullptr, LossRetries::Losses* losses = nullptr) {
  co_return co_await run_statement(
      pool, [sql, params](PgConnection& connection) { return connection.execute(sql, params); }, retries, losses);
}

boost::asio::awaitable<Result<std::uint64_t>> write_row(PgPool& pool, LossRetries& retries, LossRetries::Losses& losses,
                                                        const MintAccountRow& row, bool skip_unchanged) {
  const RowParams params(row);
  auto written = co_await execute(pool, row_sql(skip_unchanged), params.params(), &retries, &losses);
  if (!written) co_return tl::unexpected(std::move(written.error().error));
  co_return *written;
}

// One row's outcome in a batch, adding the rows it changed to `changed`.
Result<void> counted(Result<std::uint64_t> written, std::uint64_t& changed) {
  if (!written) return tl::unexpected(std::move(written.error()));
  changed += *written;
  return {};
}

// Sends `rows` once as one batch statement.
boost::asio::awaitable<Sent> send_batch(PgPool& pool, std::span<const MintAccountRow> rows, bool skip_unchanged) {
  const RowArrays arrays(rows);
  const auto params = arrays.params();
  co_return co_await execute(pool, skip_unchanged ? kUpsertChangedMintAccountBatchSql : kUpsertMintAccountBatchSql,
                             params);
}

// Sends `rows` once by kCopyMintAccountsSql (the batch of a first fill).
boost::asio::awaitable<Sent> copy_batch(PgPool& pool, std::span<const MintAccountRow> rows) {
  std::size_t bytes = kCopyBinaryHeader.size() + kCopyBinaryTrailer.size();
  for (const auto& row : rows) {
    bytes += 2 + 4 * kMintAccountColumnCount + 1 + row.program_derived_address.size() + 2 + row.bytes.size() +
             row.deserialized_data.size();
  }
  std::string copy;
  copy.reserve(bytes);
  copy.append(kCopyBinaryHeader);
  for (const auto& row : rows) append_copy_tuple(copy, row);
  copy.append(kCopyBinaryTrailer);
  const std::span<const char> data(copy.data(), copy.size());
  co_return co_await run_statement(
      pool, [data](PgConnection& connection) { return connection.copy_in(kCopyMintAccountsSql, data); });
}

// The size of the parts a batch whose connection was lost is split into. Each part that is lost
// again costs its rows one more of their attempts, so a row that ends its own session must be
// alone after few splits: a first split into parts of about the square root of the batch, while
// the rows have attempts enough left for a part and then for the row alone; rows alone after that.
std::size_t part_size(const LossRetries& retries, const LossRetries::Losses& losses, std::size_t rows,
                      int max_attempts) {
  if (rows <= 3 || retries.counted(losses) + 3 > max_attempts) return 1;
  std::size_t size = 1;
  while (size * size < rows) ++size;
  return size;
}

// Writes `rows` as one batch, writing `outcomes` (one per row). A batch the server refuses is
// written row by row; a batch lost with its connection is split into parts, each written the same
// way with the lost sends so far, so that a row that ends its own session ends up alone and fails
// after its attempts while the rest are written.
//
// While `first_fill` is active the batch goes by COPY first; a COPY that fails in any way ends the
// first fill, and a refused one is sent again as the batch statement, which then goes on as above.
boost::asio::awaitable<void> write_batch(PgPool& pool, LossRetries& retries, LossRetries::Losses losses,
                                         std::span<const MintAccountRow> rows, std::span<Result<void>> outcomes,
                                         std::uint64_t& changed, bool skip_unchanged, FirstFill* first_fill) {
  if (rows.size() == 1) {
    outcomes[0] = counted(co_await write_row(pool, retries, losses, rows[0], skip_unchanged), changed);
    co_return;
  }
  Sent sent;
  if (first_fill != nullptr && first_fill->active()) {
    sent = co_await copy_batch(pool, rows);
    if (!sent) {
      first_fill->end();
      if (sent.error().kind == WriteFailure::Kind::Refused) sent = co_await send_batch(pool, rows, skip_unchanged);
    }
  } else {
    sent = co_await send_batch(pool, rows, skip_unchanged);
  }
  if (sent) {
    changed += *sent;
    co_return;
  }
  switch (sent.error().kind) {
    case WriteFailure::Kind::Refused:
      for (std::size_t i = 0; i < rows.size(); ++i) {
        LossRetries::Losses row_losses = losses;
        outcomes[i] = counted(co_await write_row(pool, retries, row_losses, rows[i], skip_unchanged), changed);
      }
      co_return;
    case WriteFailure::Kind::Lost:
      if (retries.retry_after_loss(losses)) {
        const std::size_t size = part_size(retries, losses, rows.size(), pool.retry_policy().max_attempts);
        for (std::size_t at = 0; at < rows.size(); at += size) {
          const std::size_t count = std::min(size, rows.size() - at);
          co_await write_batch(pool, retries, losses, rows.subspan(at, count), outcomes.subspan(at, count), changed,
                               skip_unchanged, first_fill);
        }
        co_return;
      }
      break;
    case WriteFailure::Kind::Other: break;
  }
  // Without a server to write to, row by row would fail the same way.
  for (auto& outcome : outcomes) outcome = tl::unexpected(sent.error().error);
}

}  // namespace

const char* row_sql(bool skip_unchanged) {
  return skip_unchanged ? kUpsertChangedMintAccountSql : kUpsertMintAccountSql;
}

boost::asio::awaitable<Result<void>> upsert_mint_account(PgPool& pool, std::string_view program_derived_address,
                                                         std::span<const std::uint8_t> bytes,
                                                         const boost::json::value& deserialized_data,
                                                         std::int16_t version, bool skip_unchanged) {
  std::string document;
  std::optional<Error> serialize_error;
  try {
    document = boost::json::serialize(deserialized_data);
  } catch (const std::exception& e) {
    serialize_error.emplace(e.what());
  }
  if (serialize_error) {
    co_return tl::unexpected(std::move(*serialize_error).context("failed to serialize token metadata json"));
  }
  auto written = co_await upsert_mint_account_row(
      pool, MintAccountRow{program_derived_address, version, bytes, document}, skip_unchanged);
  if (!written) co_return tl::unexpected(std::move(written.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::uint64_t>> upsert_mint_account_row(PgPool& pool, const MintAccountRow& row,
                                                                      bool skip_unchanged) {
  // As write_row, without a coroutine in between: this is the path of every row in per-row mode.
  LossRetries retries(pool);
  LossRetries::Losses losses;
  const RowParams params(row);
  auto written = co_await execute(pool, row_sql(skip_unchanged), params.params(), &retries, &losses);
  if (!written) co_return tl::unexpected(std::move(written.error().error));
  co_return *written;
}

boost::asio::awaitable<BatchOutcome> upsert_mint_account_batch(PgPool& pool, std::span<const MintAccountRow> rows,
                                                               bool skip_unchanged, FirstFill* first_fill) {
  BatchOutcome outcome;
  outcome.rows.resize(rows.size());
  if (rows.empty()) co_return outcome;
  LossRetries retries(pool);
  co_await write_batch(pool, retries, LossRetries::Losses{}, rows, outcome.rows, outcome.changed, skip_unchanged,
                       first_fill);
  co_return outcome;
}

static boost::asio::awaitable<Result<void>> prepare_statements(PgPool& pool, WriteOptions options,
                                                               FirstFill* first_fill) {
  struct Statement {
    const char* sql;
    std::span<const std::uint32_t> types;
  };
  std::vector<Statement> statements{
      {options.skip_unchanged ? kUpsertChangedMintAccountSql : kUpsertMintAccountSql, kRowParamTypes}};
  if (options.batches) {
    statements.push_back(
        {options.skip_unchanged ? kUpsertChangedMintAccountBatchSql : kUpsertMintAccountBatchSql, kBatchParamTypes});
  }
  LossRetries retries(pool);
  for (;;) {
    auto connection = co_await pool.get();
    if (!connection)
      co_return tl::unexpected(std::move(connection.error()).context("Failed to connect to the database"));
    Result<void> prepared;
    const auto outages = pool.outages_noted();
    for (const auto& statement : statements) {
      prepared = co_await (*connection)->prepare(statement.sql, statement.types);
      if (!prepared) break;
    }
    // A pooler may leave the session inside a transaction; ended, the connection stays for the
    // first write.
    if (prepared) prepared = co_await (*connection)->commit_open_transaction();
    if (prepared) {
      pool.note_working(outages);
      // An answer that does not come (or does not say the table is empty) only leaves COPY out.
      if (first_fill != nullptr && options.batches) {
        const PgPool::StatementInFlight in_flight(pool);
        const auto asked = co_await (*connection)->execute(kMintAccountsEmptySql, {});
        if (asked && (*connection)->last_first_value() == std::string(1, '\1')) first_fill->begin();
      }
      co_return Result<void>{};
    }
    if ((*connection)->lost_in_last_command() && retries.retry_after_loss()) continue;
    const auto& server_message = (*connection)->last_server_message();
    co_return fail(
        fmt::format("The table public.mint_accounts cannot take the rows: {} (sql/mint_accounts.sql creates it)",
                    server_message.empty() ? prepared.error().message() : server_message));
  }
}

// Says, once the check has waited kCheckPatience, what it waits for, and ends it when the retry
// budget is spent (a budget of zero leaves the end to the time limits of each attempt).
static boost::asio::awaitable<Result<void>> watch_check(PgPool& pool) {
  namespace asio = boost::asio;
  constexpr auto kCheckPatience = std::chrono::seconds(3);
  const auto started = std::chrono::steady_clock::now();
  const auto budget = pool.retry_policy().budget;
  const auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
  const auto waiting_for = [&pool] {
    return pool.status().opened == 0 ? "to let a connection in" : "to answer the check of the row statement";
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (budget.count() == 0 || budget > kCheckPatience) {
    timer.expires_at(started + kCheckPatience);
    co_await timer.async_wait(asio::use_awaitable);
    auto line =
        fmt::format("waiting for the database server {} ({:g} s so far", waiting_for(), seconds(kCheckPatience));
    if (budget.count() > 0) line += fmt::format(", at most {:g} s", seconds(budget));
    line += ")";
    if (auto cause = pool.outage_cause()) line += fmt::format(": {}", cause->message());
    log::logger(kPoolLogTarget)->info("{}", line);
  }
  if (budget.count() == 0) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }
  timer.expires_at(started + budget);
  co_await timer.async_wait(asio::use_awaitable);
  if (pool.status().opened == 0) {
    // What the last attempt met (refused, not ready, read-only), when one ended.
    const auto cause = pool.outage_cause();
    auto message = cause ? fmt::format("{} (still after {:g} s)", cause->message(), seconds(budget))
                         : fmt::format("the server let no connection in within {:g} s", seconds(budget));
    co_return tl::unexpected(Error(std::move(message)).context("Failed to connect to the database"));
  }
  co_return fail(
      fmt::format("The database gave no answer to the check of the row statement within {:g} s", seconds(budget)));
}

boost::asio::awaitable<Result<void>> check_upsert_target(PgPool& pool, WriteOptions options, FirstFill* first_fill) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto checked = co_await (prepare_statements(pool, options, first_fill) || watch_check(pool));
  co_return checked.index() == 0 ? std::move(std::get<0>(checked)) : std::move(std::get<1>(checked));
}

}  // namespace ds::db
