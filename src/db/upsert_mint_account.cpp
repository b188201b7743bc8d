#include "db/upsert_mint_account.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

namespace ds::db {
namespace {

constexpr std::uint32_t kTextOid = 25;
constexpr std::uint32_t kInt2Oid = 21;
constexpr std::uint32_t kByteaOid = 17;
constexpr std::array<std::uint32_t, 4> kUpsertParamTypes = {kTextOid, kInt2Oid, kByteaOid, kTextOid};

}  // namespace

boost::asio::awaitable<Result<void>> upsert_mint_account(PgPool& pool, std::string_view program_derived_address,
                                                         std::span<const std::uint8_t> bytes,
                                                         const boost::json::value& deserialized_data,
                                                         std::int16_t version) {
  auto connection = co_await pool.get();
  if (!connection) {
    co_return tl::unexpected(std::move(connection.error()).context("failed to get postgres client from pool"));
  }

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

  const auto wire_version = static_cast<std::uint16_t>(version);
  const std::array<char, 2> version_bytes{static_cast<char>(wire_version >> 8), static_cast<char>(wire_version & 0xff)};
  const std::array<PgParam, 4> params{{
      {kTextOid, std::span<const char>(program_derived_address.data(), program_derived_address.size())},
      {kInt2Oid, std::span<const char>(version_bytes)},
      {kByteaOid, std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size())},
      {kTextOid, std::span<const char>(document.data(), document.size())},
  }};
  // The statement is idempotent, so one whose connection was lost, with an unknown outcome, is
  // simply sent again on a fresh connection once the server is back.
  LossRetries retries(pool);
  for (;;) {
    auto executed = co_await (*connection)->execute(kUpsertMintAccountSql, params);
    if (executed) {
      pool.note_working();
      co_return Result<void>{};
    }
    const bool retry = (*connection)->lost_in_last_command() && retries.retry_after_loss();
    if (!retry) co_return tl::unexpected(std::move(executed.error()).context("failed inserting mint account db"));
    *connection = PooledConnection();  // back to the pool, where it is found closed
    connection = co_await pool.get();
    if (!connection) {
      co_return tl::unexpected(std::move(connection.error()).context("failed to get postgres client from pool"));
    }
  }
}

boost::asio::awaitable<Result<void>> check_upsert_target(PgPool& pool) {
  LossRetries retries(pool);
  for (;;) {
    auto connection = co_await pool.get();
    if (!connection)
      co_return tl::unexpected(std::move(connection.error()).context("Failed to connect to the database"));
    auto prepared = co_await (*connection)->prepare(kUpsertMintAccountSql, kUpsertParamTypes);
    if (prepared) {
      pool.note_working();
      co_return Result<void>{};
    }
    if ((*connection)->lost_in_last_command() && retries.retry_after_loss()) continue;
    const auto& server_message = (*connection)->last_server_message();
    co_return fail(
        fmt::format("The table public.mint_accounts cannot take the rows: {} (sql/mint_accounts.sql creates it)",
                    server_message.empty() ? prepared.error().message() : server_message));
  }
}

}  // namespace ds::db
