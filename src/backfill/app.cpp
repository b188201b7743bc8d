#include "backfill/app.hpp"

#include <cstdio>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "backfill/config.hpp"
#include "backfill/dotenv.hpp"
#include "backfill/run.hpp"
#include "common/logging.hpp"
#include "token/header_version.hpp"

namespace ds::backfill {
namespace asio = boost::asio;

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

  BackfillSteps steps;
  steps.fetch_accounts = []() -> asio::awaitable<Result<std::vector<FetchedAccount>>> {
    co_return fail("the node client is not available in this build");
  };
  steps.decode_metadata = [](std::span<const std::uint8_t>, std::string_view) -> Result<ledger::TokenMetadata> {
    return fail("token metadata decoding is not available in this build");
  };
  steps.read_version = token::extract_version_from_bytes;
  steps.write_row = [](std::string_view, std::span<const std::uint8_t>, const boost::json::value&,
                       std::int16_t) -> asio::awaitable<Result<void>> {
    co_return fail("failed to get postgres client from pool");
  };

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
