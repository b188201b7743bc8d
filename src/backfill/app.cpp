#include "backfill/app.hpp"

#include <cstdio>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "backfill/config.hpp"
#include "backfill/dotenv.hpp"
#include "backfill/prefaulted_arena.hpp"
#include "backfill/run.hpp"
#include "common/logging.hpp"
#include "db/pg_pool.hpp"
#include "db/upsert_mint_account.hpp"
#include "rpc/rpc_client.hpp"
#include "token/header_version.hpp"
#include "token/token_metadata.hpp"

namespace ds::backfill {
namespace asio = boost::asio;
namespace {

// The query the run makes: every account of the program, whole data in base64, confirmed state,
// no filter, and the minimum slot as given (also when it is 0).
rpc::RpcProgramAccountsConfig program_accounts_config(std::uint64_t min_slot) {
  rpc::RpcProgramAccountsConfig config;
  config.account_config.encoding = rpc::UiAccountEncoding::Base64;
  config.account_config.commitment = rpc::CommitmentConfig::confirmed();
  config.account_config.min_context_slot = min_slot;
  return config;
}

BackfillSteps production_steps(std::shared_ptr<rpc::RpcClient> client, std::shared_ptr<db::PgPool> pool,
                               std::uint64_t min_slot) {
  BackfillSteps steps;
  // The list and its data bytes, packed into large blocks; the steps (and so the blocks) outlive
  // the run.
  auto data_memory = std::make_shared<PrefaultedArena>();
  steps.fetch_accounts = [client, min_slot, data_memory]() -> asio::awaitable<Result<FetchedAccounts>> {
    // Accounts join the list as the reply is read; the run keeps only the address and the data.
    // Each account's bytes are copied into the arena's blocks, so the decoder's buffer is reused
    // by the next account instead of the heap growing a page at a time.
    FetchedAccounts accounts(data_memory.get());
    auto fetched = co_await client->get_program_accounts_streaming(
        kToken2022ProgramId, program_accounts_config(min_slot), [&accounts, &data_memory](rpc::KeyedAccount&& keyed) {
          const auto& bytes = keyed.second.data;
          accounts.push_back(
              {keyed.first, std::pmr::vector<std::uint8_t>(bytes.begin(), bytes.end(), data_memory.get())});
        });
    data_memory->stop_prefaulting();  // the list is complete: no block is needed ahead
    if (!fetched) co_return fail(fetched.error().to_string());
    co_return accounts;
  };
  steps.decode_metadata = token::try_deserialize_token_metadata;
  steps.read_version = token::extract_version_from_bytes;
  steps.write_row = [pool](std::string_view address, std::span<const std::uint8_t> bytes,
                           const boost::json::value& document, std::int16_t version) {
    return db::upsert_mint_account(*pool, address, bytes, document, version);
  };
  return steps;
}

}  // namespace

int run_command(int argc, const char* const* argv) {
  asio::io_context io;

  load_dotenv();
  if (!log::install_logging(log::settings_from_environment())) {
    abort_with_message("Unable to install global subscriber");
  }
  auto parsed = parse_config(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!parsed.config) {
    std::fputs(parsed.output.c_str(), parsed.exit_status == 0 ? stdout : stderr);
    return parsed.exit_status;
  }
  const BackfillConfig config = std::move(*parsed.config);
  log::logger(kLogTarget)->info("Starting backfill: vmx_token_2022 mint accounts");

  auto pool = db::create_pg_pool(io.get_executor(), config.database_url);
  auto client = std::make_shared<rpc::RpcClient>(rpc::RpcClient::create(config.rpc_url));
  const BackfillSteps steps = production_steps(std::move(client), std::move(pool), config.min_slot);

  std::optional<Result<BackfillCounters>> outcome;
  asio::co_spawn(io, run_backfill(steps, config.concurrency), [&](std::exception_ptr e, Result<BackfillCounters> r) {
    if (e) std::rethrow_exception(e);
    outcome = std::move(r);
  });
  io.run();

  if (!outcome || !*outcome) {
    const auto report = outcome ? outcome->error().report() : Error("the run did not finish").report();
    std::fflush(stdout);
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace ds::backfill
