#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/pg_pool.hpp"

namespace ds::db {

/// Serialises runs that create the schema at once (a transaction-level lock, so it holds behind a
/// pooler too); the number is this program's own.
inline constexpr char kSchemaLockSql[] = "SELECT pg_advisory_xact_lock(4174511303)";
inline constexpr char kQuietNoticesSql[] = "SET LOCAL client_min_messages = warning";
inline constexpr char kMissingTablesSql[] =
    "SELECT to_regclass('public.mint_accounts') IS NULL, to_regclass('public.backfill_mint_accounts_runs') IS NULL";

/// Which tables init_schema created (the others were there).
struct CreatedTables {
  bool mint_accounts = false;
  bool runs = false;
};

/// Creates public.mint_accounts and public.backfill_mint_accounts_runs where they are missing, as
/// the shipped files sql/mint_accounts.sql and sql/backfill_mint_accounts_runs.sql say, in one
/// transaction; a table that exists is left as it is. Fails with "cannot create the tables of
/// backfill_mint_accounts" over the server's words (a role that may not create tables).
[[nodiscard]] boost::asio::awaitable<Result<CreatedTables>> init_schema(PgPool& pool);

}  // namespace ds::db
