// Rows per second through the pool and the row writer against a real server, for comparison
// with pgbench on the same statement (bench/db/pgbench-compare runs both).
//
//   DS_BENCH_DATABASE_URL=postgresql://... build/bin/bench_pool_upsert
//
// DS_BENCH_ROWS (default 100000) and DS_BENCH_CONCURRENCY (default 32) change the run;
// DS_BENCH_BYTES_HEX and DS_BENCH_DOCUMENT replace the account bytes and the JSON document written
// with every row (the comparison script hands pgbench the same ones). The table
// public.mint_accounts is emptied before each measured pass.

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "chain/pubkey.hpp"
#include "db/pg_pool.hpp"
#include "db/upsert_mint_account.hpp"
#include "token/ledger_token_metadata.hpp"

namespace {

namespace asio = boost::asio;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

void admin(const std::string& url, const char* sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* result = PQexec(conn, sql);
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  std::string message = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error(message);
}

// Rows of the kind the backfill writes: distinct base58 addresses, one mint account's bytes and
// one ledger document (the same for every row, as in the pgbench script).
struct Rows {
  std::vector<std::string> addresses;
  std::vector<std::uint8_t> bytes;
  boost::json::value document;
};

Rows make_rows(std::size_t count) {
  Rows rows;
  std::mt19937_64 random(42);
  rows.addresses.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ds::chain::Pubkey::Bytes key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    rows.addresses.emplace_back(ds::chain::Pubkey(key).to_base58().view());
  }
  rows.bytes.resize(420);
  for (auto& b : rows.bytes) b = static_cast<std::uint8_t>(random());
  ds::ledger::TokenMetadata record;
  record.name = "Wrapped Example Token";
  record.mint = rows.addresses.front();
  record.symbol = "WEXT";
  record.uri = "https://metadata.example.org/tokens/wext.json";
  record.decimals = 9;
  record.mint_authority = rows.addresses.back();
  record.supply = "1000000000000000000";
  record.origin_chain_id = 1;
  record.origin_chain_mint = "0x6b175474e89094c44da98b954eedeac495271d0f";
  record.additional_metadata = {{"derived_from", "1:0x6b175474e89094c44da98b954eedeac495271d0f"}};
  rows.document = ds::ledger::to_json(record).value();

  if (const char* hex = std::getenv("DS_BENCH_BYTES_HEX"); hex != nullptr && *hex != '\0') {
    const std::string text(hex);
    rows.bytes.clear();
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      rows.bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
  }
  if (const char* document = std::getenv("DS_BENCH_DOCUMENT"); document != nullptr && *document != '\0') {
    rows.document = boost::json::parse(document);
  }
  return rows;
}

// Writes rows[first, last) with `concurrency` workers pulling from one cursor, as the run does.
void write_rows(asio::io_context& io, ds::db::PgPool& pool, const Rows& rows, std::size_t first, std::size_t last,
                std::size_t concurrency, std::size_t& failures) {
  std::size_t next = first;
  for (std::size_t worker = 0; worker < concurrency; ++worker) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (next < last) {
            const auto& address = rows.addresses[next++];
            auto written = co_await ds::db::upsert_mint_account(pool, address, rows.bytes, rows.document, 0);
            if (!written) ++failures;
          }
        },
        asio::detached);
  }
  io.restart();
  io.run();
}

void BM_UpsertThroughPool(benchmark::State& state) {
  const char* url = std::getenv("DS_BENCH_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("set DS_BENCH_DATABASE_URL (bench/db/pgbench-compare does)");
    return;
  }
  const auto count = env_number("DS_BENCH_ROWS", 100000);
  const auto concurrency = env_number("DS_BENCH_CONCURRENCY", 32);
  const auto rows = make_rows(count + 64);

  asio::io_context io;
  auto pool = ds::db::create_pg_pool(io.get_executor(), url);
  if (!pool) {
    state.SkipWithError(pool.error().report().c_str());
    return;
  }
  std::size_t failures = 0;
  // Opens the pool's connections, as pgbench opens its clients before it measures.
  write_rows(io, **pool, rows, count, count + 64, 64, failures);

  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    admin(url, "TRUNCATE public.mint_accounts; CHECKPOINT");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    write_rows(io, **pool, rows, 0, count, concurrency, failures);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (failures > 0) state.SkipWithError((std::to_string(failures) + " writes failed").c_str());
  state.counters["rows"] = static_cast<double>(count);
  state.counters["rows_per_second"] = static_cast<double>(count) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_UpsertThroughPool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
