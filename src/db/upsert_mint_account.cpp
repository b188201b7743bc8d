#include "db/upsert_mint_account.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>

namespace ds::db {
namespace {

constexpr std::uint32_t kTextOid = 25;
constexpr std::uint32_t kInt2Oid = 21;
constexpr std::uint32_t kByteaOid = 17;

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
  auto executed = co_await (*connection)->execute(kUpsertMintAccountSql, params);
  if (!executed) co_return tl::unexpected(std::move(executed.error()).context("failed inserting mint account db"));
  co_return Result<void>{};
}

}  // namespace ds::db
