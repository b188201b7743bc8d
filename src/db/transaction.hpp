#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/pg_connection.hpp"
#include "db/pg_pool.hpp"

namespace ds::db {

class Transaction;
using TransactionBody = std::function<boost::asio::awaitable<Result<void>>(Transaction&)>;

/// The statements of one transaction on one borrowed connection (see run_transaction).
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  /// Runs `sql` with `params`. Fails with the server's words or libpq's; the transaction is then
  /// over and the body should return the error.
  [[nodiscard]] boost::asio::awaitable<Result<void>> run(const char* sql, std::span<const PgParam> params = {});
  /// Runs `script`, a constant of the program that may hold several statements, without parameters.
  [[nodiscard]] boost::asio::awaitable<Result<void>> run_script(const char* script);

  /// What the last statement returned, and the rows it changed.
  [[nodiscard]] const PgRows& rows() const noexcept { return connection_.last_rows(); }
  [[nodiscard]] std::uint64_t rows_affected() const noexcept { return connection_.last_rows_affected(); }

  /// Ends the transaction with ROLLBACK instead of COMMIT: nothing the body did stays.
  void roll_back() noexcept { commit_ = false; }

 private:
  friend boost::asio::awaitable<Result<void>> run_transaction(PgPool& pool, const TransactionBody& body);
  Transaction(PgPool& pool, PgConnection& connection) noexcept : pool_(pool), connection_(connection) {}

  PgPool& pool_;
  PgConnection& connection_;
  bool commit_ = true;
};

/// Runs `body` between BEGIN and COMMIT on one connection of `pool`. A connection lost under it
/// takes the transaction along: `body` then runs again from its start on a fresh connection, as
/// the pool's RetryPolicy allows, so it must begin from nothing each time (read its input again,
/// reset what it counts). A pool that stops lending (the process is being stopped) before the
/// commit rolls the transaction back and fails with "the run is being stopped". Fails with
/// "failed to get postgres client from pool" over the pool's error, with the server's words, or
/// with the body's own error, the transaction rolled back.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_transaction(PgPool& pool, const TransactionBody& body);

/// What one statement returned: its rows, and the rows it changed.
struct StatementResult {
  PgRows rows;
  std::uint64_t rows_affected = 0;
};

/// Runs one statement on its own (autocommit) on a connection of `pool`, sending it again on a
/// fresh connection when its connection is lost under it, as the pool's RetryPolicy allows: for
/// statements that may run twice. Fails as run_transaction does.
[[nodiscard]] boost::asio::awaitable<Result<StatementResult>> run_statement(PgPool& pool, const char* sql,
                                                                            std::span<const PgParam> params = {});

}  // namespace ds::db
