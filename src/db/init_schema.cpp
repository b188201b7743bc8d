/*
 * Runs one transaction body in a fixed order (quiet notices, lock, look for the tables, run both
 * scripts), where the first step to fail skips the rest.
 */
#include "db/init_schema.hpp"

#include "db/binary_value.hpp"
#include "db/schema_files.hpp"
#include "db/transaction.hpp"

namespace ds::db {

boost::asio::awaitable<Result<CreatedTables>> init_schema(PgPool& pool) {
  CreatedTables created;
  const auto body = [&](Transaction& transaction) -> boost::asio::awaitable<Result<void>> {
    // "relation ... already exists, skipping" is what the files are written for, not news.
    if (auto quiet = co_await transaction.run(kQuietNoticesSql); !quiet) co_return quiet;
    // Must come before the look at the tables: a second run waits here until the first one's
    // transaction ends, so both cannot report the same table as created.
    if (auto locked = co_await transaction.run(kSchemaLockSql); !locked) co_return locked;
    if (auto asked = co_await transaction.run(kMissingTablesSql); !asked) co_return asked;
    const auto& rows = transaction.rows();
    const auto mint_accounts = rows.empty() ? std::nullopt : binary_bool(rows.at(0, 0));
    const auto runs = rows.empty() ? std::nullopt : binary_bool(rows.at(0, 1));
    if (!mint_accounts || !runs) co_return fail("the server did not say which tables exist");
    // True means missing before the scripts ran: if only the runs table exists this is {true,
    // false}, and both scripts still run. The caller gets it only when the transaction succeeds.
    created = {*mint_accounts, *runs};
    if (auto made = co_await transaction.run_script(kMintAccountsSchemaSql); !made) co_return made;
    co_return co_await transaction.run_script(kRunsSchemaSql);
  };
  if (auto done = co_await run_transaction(pool, body); !done) {
    co_return tl::unexpected(std::move(done.error()).context("cannot create the tables of backfill_mint_accounts"));
  }
  co_return created;
}

}  // namespace ds::db
