#include "db/transaction.hpp"

namespace ds::db {
namespace asio = boost::asio;
namespace {

constexpr char kBeginSql[] = "BEGIN";
constexpr char kRollbackSql[] = "ROLLBACK";
constexpr char kNoConnection[] = "failed to get postgres client from pool";

}  // namespace

asio::awaitable<Result<void>> Transaction::run(const char* sql, std::span<const PgParam> params) {
  const PgPool::StatementInFlight in_flight(pool_);
  co_return co_await connection_.execute(sql, params);
}

asio::awaitable<Result<void>> Transaction::run_script(const char* script) {
  const PgPool::StatementInFlight in_flight(pool_);
  co_return co_await connection_.execute_script(script);
}

asio::awaitable<Result<void>> run_transaction(PgPool& pool, const TransactionBody& body) {
  LossRetries retries(pool);
  for (;;) {
    auto connection = co_await pool.get();
    if (!connection) co_return tl::unexpected(std::move(connection.error()).context(kNoConnection));
    const auto outages = pool.outages_noted();
    Transaction transaction(pool, **connection);
    auto done = co_await transaction.run(kBeginSql);
    if (done) done = co_await body(transaction);
    if (done && pool.lending_stopped()) {
      // A process that is being stopped keeps nothing of what it had not committed.
      (void)co_await transaction.run(kRollbackSql);
      co_return fail("the run is being stopped");
    }
    if (done) {
      if (transaction.commit_) {
        // The work counts once COMMIT says so and leaves the session idle (see commit_open_transaction).
        const PgPool::StatementInFlight in_flight(pool);
        done = co_await (*connection)->commit_open_transaction();
      } else {
        done = co_await transaction.run(kRollbackSql);
      }
    }
    if (done) {
      pool.note_working(outages);
      co_return done;
    }
    // The transaction ended with its connection: nothing of it stayed, so it may start over.
    if ((*connection)->lost_in_last_command()) {
      if (retries.retry_after_loss()) continue;
      co_return done;
    }
    // Refused, or the body's own failure: the connection stays usable once the rest is undone.
    (void)co_await transaction.run(kRollbackSql);
    co_return done;
  }
}

asio::awaitable<Result<StatementResult>> run_statement(PgPool& pool, const char* sql, std::span<const PgParam> params) {
  LossRetries retries(pool);
  for (;;) {
    auto connection = co_await pool.get();
    if (!connection) co_return tl::unexpected(std::move(connection.error()).context(kNoConnection));
    const auto outages = pool.outages_noted();
    Result<void> executed;
    {
      const PgPool::StatementInFlight in_flight(pool);
      executed = co_await (*connection)->execute(sql, params);
      // A pooler may have opened a transaction around it: it counts once committed.
      if (executed) executed = co_await (*connection)->commit_open_transaction();
    }
    if (executed) {
      pool.note_working(outages);
      co_return StatementResult{(*connection)->last_rows(), (*connection)->last_rows_affected()};
    }
    if ((*connection)->lost_in_last_command() && retries.retry_after_loss()) continue;
    co_return tl::unexpected(std::move(executed.error()));
  }
}

}  // namespace ds::db
