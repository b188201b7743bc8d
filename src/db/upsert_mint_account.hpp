#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "db/mint_account_row.hpp"
#include "db/pg_pool.hpp"

namespace ds::db {

/// The one statement the command sends: insert the mint account, or replace the version, bytes and
/// document of the row with that address and stamp its update time. Parameters: $1 address (text),
/// $2 version (int2), $3 account bytes (bytea), $4 ledger document as JSON text.
inline constexpr const char* kUpsertMintAccountSql = sql_text::kText<sql_text::upsert_row>.data();

/// kUpsertMintAccountSql that leaves a row alone when its version, bytes and document are those
/// already stored, so its update time keeps the time of its last real change.
inline constexpr const char* kUpsertChangedMintAccountSql = sql_text::kText<sql_text::upsert_changed_row>.data();

/// The set-based form of kUpsertMintAccountSql: the same values and SET list for every row of
/// four parallel arrays ($1 addresses text[], $2 versions smallint[], $3 bytes bytea[], $4
/// documents as JSON text[]). One statement, so a batch is written whole or not at all. The
/// addresses must be distinct (a statement cannot update one row twice).
inline constexpr const char* kUpsertMintAccountBatchSql = sql_text::kText<sql_text::upsert_batch>.data();

/// kUpsertMintAccountBatchSql that leaves unchanged rows alone, as kUpsertChangedMintAccountSql.
inline constexpr const char* kUpsertChangedMintAccountBatchSql = sql_text::kText<sql_text::upsert_changed_batch>.data();

/// Rows in PostgreSQL's binary COPY form into the table (no conflict target: a row whose address
/// is there already fails the whole COPY), for the first fill of an empty table.
inline constexpr const char* kCopyMintAccountsSql = sql_text::kText<sql_text::copy_rows>.data();

/// Whether the table holds no row (one boolean, in binary).
inline constexpr char kMintAccountsEmptySql[] = "SELECT NOT EXISTS (SELECT 1 FROM public.mint_accounts)";

/// Whether batches go by COPY: the first fill of a table that was empty when the run checked it.
/// Into an empty table the upsert inserts every row, as COPY does for less of the server's work,
/// so the rows and their meaning are the same. A COPY that fails in any way (a row already
/// there: another writer, or an address the reply holds twice; a refused row; a lost connection)
/// ends it, and that batch and every later one go as the upsert. Shared by the writes of one run.
class FirstFill {
 public:
  [[nodiscard]] bool active() const noexcept { return active_.load(std::memory_order_relaxed); }
  void begin() noexcept { active_.store(true, std::memory_order_relaxed); }
  void end() noexcept { active_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> active_{false};
};

/// How rows are written.
struct WriteOptions {
  /// Leave a row alone when what is stored equals what would be written (the row still counts
  /// as written).
  bool skip_unchanged = false;
  /// Rows go in batches through kUpsertMintAccountBatchSql (else one statement per row).
  bool batches = false;
};

/// The row statement: kUpsertChangedMintAccountSql with `skip_unchanged`, else kUpsertMintAccountSql.
[[nodiscard]] const char* row_sql(bool skip_unchanged);

/// Writes one mint account row with kUpsertMintAccountSql: takes a connection from `pool` (waiting
/// while all are lent), serialises `deserialized_data` to compact JSON and runs the statement with
/// four binary parameters, in one round trip. When the connection is lost under the statement it is
/// sent again on a fresh connection, as the pool's RetryPolicy allows; a statement the server
/// refuses is not. All arguments are borrowed for the call. Errors carry the context "failed to get
/// postgres client from pool", "failed to serialize token metadata json" or "failed inserting mint
/// account db" over the underlying error. The connection goes back to the pool on every path, also
/// when the call is abandoned.
[[nodiscard]] boost::asio::awaitable<Result<void>> upsert_mint_account(
    PgPool& pool, std::string_view program_derived_address, std::span<const std::uint8_t> bytes,
    const boost::json::value& deserialized_data, std::int16_t version, bool skip_unchanged = false);

/// As upsert_mint_account, for a row whose document is already JSON text. Yields the rows the
/// server changed: 1, or 0 when `skip_unchanged` left the stored row as it was.
[[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> upsert_mint_account_row(PgPool& pool,
                                                                                    const MintAccountRow& row,
                                                                                    bool skip_unchanged);

/// What a batch write did: one outcome per row, in order, and the rows the server changed (with
/// skip_unchanged, those it did not leave as they were).
struct BatchOutcome {
  std::vector<Result<void>> rows;
  std::uint64_t changed = 0;
};

/// Writes `rows` (distinct addresses) in one statement with kUpsertMintAccountBatchSql. If the
/// server refuses the batch, no row of it is written and the rows are written one by one with
/// kUpsertMintAccountSql, so a bad row fails alone. If its connection is lost, the batch is split
/// into parts (first of about the square root of its size, then single rows), each written the
/// same way, so a row whose write ends its session fails alone. A row's lost sends count in the
/// batch and in every part that held it, against the pool's RetryPolicy as in upsert_mint_account:
/// such a row ends at most max_attempts sessions. Returns one outcome per row, in order, with
/// upsert_mint_account's contexts, and the rows changed.
///
/// With `first_fill` active, the batch goes by kCopyMintAccountsSql first (see FirstFill).
[[nodiscard]] boost::asio::awaitable<BatchOutcome> upsert_mint_account_batch(PgPool& pool,
                                                                             std::span<const MintAccountRow> rows,
                                                                             bool skip_unchanged,
                                                                             FirstFill* first_fill = nullptr);

/// Checks, before any row is written, that the database can take the rows: opens one connection
/// and has the server prepare the statements that `options` will use without running them. A server that is away
/// (refused, starting up, shutting down, without a slot) or that takes no writes (a standby, read-only sessions) is
/// waited for within the pool's retry budget, as mid-run. Fails with "Failed to connect to the database"
/// over libpq's description (no password), or with "The table public.mint_accounts cannot take
/// the rows: {the server's message} (sql/mint_accounts.sql creates it)". The connection stays in
/// the pool for the first write. The whole check ends when the retry budget is spent (each
/// attempt has its own time limits: the connect_timeout, the pool's stall limit), and after 3 s
/// of waiting an info line says what it waits for. With batches and `first_fill`, it also asks
/// whether the table is empty, and begins the first fill when it is.
[[nodiscard]] boost::asio::awaitable<Result<void>> check_upsert_target(PgPool& pool, WriteOptions options = {},
                                                                       FirstFill* first_fill = nullptr);

}  // namespace ds::db
