/*
 * Reads the database server's clock with one pooled statement, decoding its binary answer.
 */
#include "db/server_time.hpp"

#include "db/binary_value.hpp"
#include "db/transaction.hpp"

namespace ds::db {

boost::asio::awaitable<Result<ServerTime>> server_now(PgPool& pool) {
  auto asked = co_await run_statement(pool, "SELECT now()");
  if (!asked) co_return tl::unexpected(std::move(asked.error()));
  // No row gives nullopt, so it fails below just as an undecodable value does.
  const auto time = asked->rows.empty() ? std::nullopt : binary_time(asked->rows.at(0, 0));
  if (!time) co_return fail("the server did not say what time it is");
  co_return *time;
}

}  // namespace ds::db
