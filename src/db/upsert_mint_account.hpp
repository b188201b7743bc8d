#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "db/pg_pool.hpp"

namespace ds::db {

/// The one statement the command sends: insert the mint account, or replace the version, bytes and
/// document of the row with that address and stamp its update time. Parameters: $1 address (text),
/// $2 version (int2), $3 account bytes (bytea), $4 ledger document as JSON text.
inline constexpr char kUpsertMintAccountSql[] =
    "INSERT INTO public.mint_accounts (\n"
    "                program_derived_address, version, bytes, deserialized_data\n"
    "            ) VALUES (\n"
    "                $1::text, $2::smallint, $3::bytea, $4::text::jsonb\n"
    "            )\n"
    "            ON CONFLICT (program_derived_address) DO UPDATE SET\n"
    "                version = EXCLUDED.version,\n"
    "                bytes = EXCLUDED.bytes,\n"
    "                deserialized_data = COALESCE(EXCLUDED.deserialized_data, mint_accounts.deserialized_data),\n"
    "                db_updated_at = NOW()";

/// Writes one mint account row with kUpsertMintAccountSql: takes a connection from `pool` (waiting
/// while all are lent), serialises `deserialized_data` to compact JSON and runs the statement with
/// four binary parameters, in one round trip. When the connection is lost under the statement it is
/// sent again on a fresh connection, as the pool's RetryPolicy allows; a statement the server
/// refuses is not. All arguments are borrowed for the call. Errors carry the context "failed to get
/// postgres client from pool", "failed to serialize token metadata json" or "failed inserting mint
/// account db" over the underlying error. The connection goes back to the pool on every path, also
/// when the call is abandoned.
[[nodiscard]] boost::asio::awaitable<Result<void>> upsert_mint_account(PgPool& pool,
                                                                       std::string_view program_derived_address,
                                                                       std::span<const std::uint8_t> bytes,
                                                                       const boost::json::value& deserialized_data,
                                                                       std::int16_t version);

/// Checks, before any row is written, that the database can take the rows: opens one connection
/// and has the server prepare kUpsertMintAccountSql without running it. A server that is starting
/// up is waited for within the pool's retry budget. Fails with "Failed to connect to the database"
/// over libpq's description (no password), or with "The table public.mint_accounts cannot take
/// the rows: {the server's message} (sql/mint_accounts.sql creates it)". The connection stays in
/// the pool for the first write.
[[nodiscard]] boost::asio::awaitable<Result<void>> check_upsert_target(PgPool& pool);

}  // namespace ds::db
