#include "backfill/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include "common/text.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace ds::backfill {
namespace {

std::string usage_line(const std::string& program) {
  return fmt::format("Usage: {} --rpc-url <RPC_URL> --database-url <DATABASE_URL> [OPTIONS]", program);
}

std::string help_text(const std::string& program) {
  return fmt::format(
      "{}\n"
      "\n"
      "Options:\n"
      "      --rpc-url <RPC_URL>            [env: {}]\n"
      "      --database-url <DATABASE_URL>  [env: {}]\n"
      "      --concurrency <CONCURRENCY>    [default: 32]\n"
      "      --min-slot <MIN_SLOT>          [default: 0]\n"
      "  -h, --help                         Print help\n",
      usage_line(program), kRpcUrlVariable, kDatabaseUrlVariable);
}

// Accepts what parse_unsigned_decimal accepts; the message names the option and the value.
CLI::Validator u64_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_unsigned_decimal(value)) return {};
        return fmt::format("invalid value '{}': expected an unsigned 64-bit decimal integer", value);
      },
      "");
}

}  // namespace

ParseOutcome parse_config(std::span<const char* const> args) {
  const std::string program =
      args.empty() ? std::string("data-service") : std::filesystem::path(args[0]).filename().string();

  std::string rpc_url;
  std::string database_url;
  std::string concurrency = "32";
  std::string min_slot = "0";

  CLI::App app("", "data-service");
  app.allow_extras(false);
  app.positionals_at_end(false);
  // Required-ness is checked after parsing so that one message can name every missing option.
  auto* rpc = app.add_option("--rpc-url", rpc_url)->type_name("RPC_URL")->envname(kRpcUrlVariable);
  auto* db = app.add_option("--database-url", database_url)->type_name("DATABASE_URL")->envname(kDatabaseUrlVariable);
  app.add_option("--concurrency", concurrency)->type_name("CONCURRENCY")->check(u64_validator());
  app.add_option("--min-slot", min_slot)->type_name("MIN_SLOT")->check(u64_validator());

  // CLI11 wants argc/argv; it only reads them.
  std::vector<std::string> rest;
  for (std::size_t i = args.size(); i > 1; --i) rest.emplace_back(args[i - 1]);

  ParseOutcome outcome;
  const auto reject = [&](std::string_view message) {
    outcome.exit_status = 2;
    outcome.output =
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(program));
    return outcome;
  };
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    outcome.exit_status = 0;
    outcome.output = help_text(program);
    return outcome;
  } catch (const CLI::ParseError& e) {
    return reject(e.what());
  }
  std::string missing;
  if (rpc->count() == 0) missing += "\n  --rpc-url <RPC_URL>";
  if (db->count() == 0) missing += "\n  --database-url <DATABASE_URL>";
  if (!missing.empty()) return reject("the following required arguments were not provided:" + missing);

  BackfillConfig config;
  config.rpc_url = std::move(rpc_url);
  config.database_url = std::move(database_url);
  config.concurrency = *parse_unsigned_decimal(concurrency);
  config.min_slot = *parse_unsigned_decimal(min_slot);
  outcome.config = std::move(config);
  return outcome;
}

}  // namespace ds::backfill
