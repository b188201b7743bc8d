#include "db/prune_mint_accounts.hpp"

#include <array>
#include <optional>
#include <span>

#include "db/binary_array.hpp"

namespace ds::db {
namespace {

constexpr char kBeginSql[] = "BEGIN";
constexpr char kRollbackSql[] = "ROLLBACK";

// A count the server sent in binary form (int8, big-endian).
std::optional<std::uint64_t> binary_count(const std::optional<std::string>& value) {
  if (!value || value->size() != 8) return std::nullopt;
  std::uint64_t count = 0;
  for (const char byte : *value) count = (count << 8) | static_cast<unsigned char>(byte);
  return count;
}

// How one attempt ended: the outcome, or the failure and whether the connection was lost under it.
struct Attempt {
  Result<PruneOutcome> outcome;
  bool lost = false;
};

boost::asio::awaitable<Attempt> prune_once(PgPool& pool, const KeptAddresses& kept, std::uint64_t limit_percent) {
  const auto failed = [](Error error, bool lost = false) { return Attempt{tl::unexpected(std::move(error)), lost}; };
  auto connection = co_await pool.get();
  if (!connection) co_return failed(std::move(connection.error()).context("failed to get postgres client from pool"));
  auto& db = **connection;
  const auto outages = pool.outages_noted();
  const auto run = [&](const char* sql, std::span<const PgParam> params = {}) -> boost::asio::awaitable<Result<void>> {
    const PgPool::StatementInFlight in_flight(pool);
    co_return co_await db.execute(sql, params);
  };
  const auto refused = [&](Result<void>& result) {
    return failed(std::move(result.error()), db.lost_in_last_command());
  };

  if (auto begun = co_await run(kBeginSql); !begun) co_return refused(begun);
  if (auto created = co_await run(kCreateKeptAddressesSql); !created) co_return refused(created);
  if (auto rewound = kept.rewind(); !rewound) co_return failed(std::move(rewound.error()));
  std::vector<std::string> addresses;
  addresses.reserve(kPruneChunk);
  for (bool more = true; more;) {
    addresses.clear();
    auto read = kept.next(addresses, kPruneChunk);
    if (!read) co_return failed(std::move(read.error()));
    more = *read;
    if (addresses.empty()) continue;
    std::size_t bytes = 0;
    for (const auto& address : addresses) bytes += address.size();
    BinaryArray array(kTextOid, addresses.size(), bytes);
    for (const auto& address : addresses) array.add(chars(address));
    const std::array<PgParam, 1> params{{{kTextArrayOid, array.bytes()}}};
    if (auto inserted = co_await run(kInsertKeptAddressesSql, params); !inserted) co_return refused(inserted);
  }
  // Without statistics the planner guesses the temporary table's size, and may guess a plan that
  // reads the table once per row.
  if (auto analyzed = co_await run(kAnalyzeKeptAddressesSql); !analyzed) co_return refused(analyzed);
  if (auto counted = co_await run(kCountMintAccountsSql); !counted) co_return refused(counted);
  const auto table_rows = binary_count(db.last_first_value());
  if (!table_rows) co_return failed(Error("the server did not say how many rows the table holds"));
  if (auto deleted = co_await run(kDeleteUnkeptMintAccountsSql); !deleted) co_return refused(deleted);

  PruneOutcome outcome{*table_rows, db.last_rows_affected(), false};
  // More than the limit: the reply most likely lacks accounts the chain has, so nothing goes.
  outcome.deleted = outcome.stale_rows * 100 <= limit_percent * outcome.table_rows;
  // A process that is being stopped deletes nothing: a run cut short never prunes.
  if (pool.lending_stopped()) {
    (void)co_await run(kRollbackSql);
    co_return failed(Error("the run is being stopped"));
  }
  if (outcome.deleted) {
    // The delete counts once COMMIT says so and leaves the session idle (see commit_open_transaction).
    const PgPool::StatementInFlight in_flight(pool);
    if (auto committed = co_await db.commit_open_transaction(); !committed) co_return refused(committed);
  } else if (auto rolled_back = co_await run(kRollbackSql); !rolled_back) {
    co_return refused(rolled_back);
  }
  pool.note_working(outages);
  co_return Attempt{outcome, false};
}

}  // namespace

boost::asio::awaitable<Result<PruneOutcome>> prune_mint_accounts(PgPool& pool, const KeptAddresses& kept,
                                                                 std::uint64_t limit_percent) {
  LossRetries retries(pool);
  for (;;) {
    auto attempt = co_await prune_once(pool, kept, limit_percent);
    if (attempt.outcome) co_return std::move(attempt.outcome);
    // The transaction ended with its connection: nothing of it stayed, so it may start over.
    if (attempt.lost && retries.retry_after_loss()) continue;
    co_return tl::unexpected(std::move(attempt.outcome.error()).context("failed to prune public.mint_accounts"));
  }
}

}  // namespace ds::db
