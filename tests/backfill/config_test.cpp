#include "backfill/config.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds::backfill {
namespace {
using namespace std::string_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigTest : public ::testing::Test {
 protected:
  ParseOutcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/backfill_mint_accounts");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_config(argv);
  }
  ScopedEnv rpc_{kRpcUrlVariable, std::nullopt};
  ScopedEnv db_{kDatabaseUrlVariable, std::nullopt};
};

TEST_F(ConfigTest, EnvironmentAloneGivesDefaults) {
  ScopedEnv rpc(kRpcUrlVariable, "http://node:8899");
  ScopedEnv db(kDatabaseUrlVariable, "postgres://u@h/db");
  ScopedEnv concurrency("CONCURRENCY", "8");  // not one of ours: no effect
  ScopedEnv min_slot("MIN_SLOT", "9");
  const auto outcome = parse({});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_EQ(outcome.config->rpc_url, "http://node:8899");
  EXPECT_EQ(outcome.config->database_url, "postgres://u@h/db");
  EXPECT_EQ(outcome.config->concurrency, kRowConcurrency);
  EXPECT_EQ(outcome.config->min_slot, 0u);
  EXPECT_EQ(outcome.config->db_retry_seconds, 60u);
  EXPECT_EQ(outcome.config->db_stall_seconds, 60u);
}

TEST_F(ConfigTest, BatchOptions) {
  const struct {
    std::vector<std::string> args;
    std::uint64_t batch_size;
    std::uint64_t concurrency;
    bool skip_unchanged;
  } cases[] = {
      {{}, 0, kRowConcurrency, false},
      {{"--batch-size", "1000"}, 1000, batch_writers_for(usable_cores()), false},
      {{"--batch-size", "1000", "--concurrency", "16"}, 1000, 16, false},
      {{"--batch-size=0", "--skip-unchanged"}, 0, kRowConcurrency, true},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--rpc-url", "r", "--database-url", "d"});
    const auto outcome = parse(args);
    ASSERT_TRUE(outcome.config) << outcome.output;
    EXPECT_EQ(outcome.config->batch_size, c.batch_size);
    EXPECT_EQ(outcome.config->concurrency, c.concurrency);
    EXPECT_EQ(outcome.config->skip_unchanged, c.skip_unchanged);
  }
}

// One batch writer per core the command may run on, from 2 to 8.
TEST(BatchWriters, FollowTheCoresWithinTheirBounds) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 2}, {2, 2}, {3, 3}, {8, 8}, {9, 8}, {64, 8}};
  for (const auto& [cores, writers] : cases) EXPECT_EQ(batch_writers_for(cores), writers) << cores;
}

TEST_F(ConfigTest, TerminalAndNodeOptions) {
  auto outcome = parse({"--rpc-url", "r", "--database-url", "d"});
  ASSERT_TRUE(outcome.config);
  EXPECT_EQ(outcome.config->rpc_timeout_seconds, 30u);
  EXPECT_FALSE(outcome.config->mints_only || outcome.config->dry_run || outcome.config->no_progress);
  outcome = parse({"--rpc-url", "r", "--database-url", "d", "--rpc-timeout", "60", "--mints-only", "--no-progress"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_EQ(outcome.config->rpc_timeout_seconds, 60u);
  EXPECT_TRUE(outcome.config->mints_only);
  EXPECT_TRUE(outcome.config->no_progress);
}

TEST_F(ConfigTest, DryRunNeedsNoDatabaseUrl) {
  auto outcome = parse({"--rpc-url", "r", "--dry-run"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_TRUE(outcome.config->dry_run);
  EXPECT_EQ(outcome.config->database_url, "");
  outcome = parse({"--rpc-url", "r"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_THAT(outcome.output, HasSubstr("not provided:\n  --database-url <DATABASE_URL>\n\n"));
  outcome = parse({"--dry-run"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_THAT(outcome.output, HasSubstr("not provided:\n  --rpc-url <RPC_URL>\n\n"));
}

TEST_F(ConfigTest, VersionGoesToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    const auto outcome = parse({flag});
    EXPECT_FALSE(outcome.config);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.output, "backfill_mint_accounts " + std::string(command_version()) + "\n");
  }
}

TEST_F(ConfigTest, RetryBudgetIsTakenAsGiven) {
  for (const auto& [text, seconds] : {std::pair{"0", 0u}, std::pair{"+120", 120u}, std::pair{"010", 10u}}) {
    const auto outcome = parse({"--rpc-url", "r", "--database-url", "d", "--db-retry-seconds", text});
    ASSERT_TRUE(outcome.config) << text << outcome.output;
    EXPECT_EQ(outcome.config->db_retry_seconds, seconds) << text;
  }
}

TEST_F(ConfigTest, StallBoundIsTakenAsGiven) {
  for (const auto& [text, seconds] : {std::pair{"0", 0u}, std::pair{"+5", 5u}, std::pair{"0090", 90u}}) {
    const auto outcome = parse({"--rpc-url", "r", "--database-url", "d", "--db-stall-seconds", text});
    ASSERT_TRUE(outcome.config) << text << outcome.output;
    EXPECT_EQ(outcome.config->db_stall_seconds, seconds) << text;
  }
}

TEST_F(ConfigTest, OptionWinsOverEnvironment) {
  ScopedEnv rpc(kRpcUrlVariable, "http://from-env");
  const auto outcome = parse({"--rpc-url", "http://from-option", "--database-url=db"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_EQ(outcome.config->rpc_url, "http://from-option");
  EXPECT_EQ(outcome.config->database_url, "db");
}

TEST_F(ConfigTest, AcceptedNumbers) {
  struct Case {
    const char* concurrency;
    const char* min_slot;
    std::uint64_t expected_concurrency;
    std::uint64_t expected_min_slot;
  };
  const Case cases[] = {
      {"0", "0", 0, 0},
      {"+7", "+0", 7, 0},
      {"1000", "18446744073709551615", 1000, UINT64_MAX},
      {"007", "12", 7, 12},
  };
  for (const auto& c : cases) {
    const auto outcome =
        parse({"--rpc-url", "r", "--database-url", "d", "--concurrency", c.concurrency, "--min-slot", c.min_slot});
    ASSERT_TRUE(outcome.config) << c.concurrency << " " << outcome.output;
    EXPECT_EQ(outcome.config->concurrency, c.expected_concurrency);
    EXPECT_EQ(outcome.config->min_slot, c.expected_min_slot);
  }
}

// Each bounded option takes its bound itself.
TEST_F(ConfigTest, NumbersUpToTheirBounds) {
  const auto outcome =
      parse({"--rpc-url", "r", "--database-url", "d", "--concurrency", "1000", "--batch-size", "+10000",
             "--db-retry-seconds", "86400", "--rpc-timeout", "86400", "--db-stall-seconds", "86400"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_EQ(outcome.config->concurrency, kMostConcurrency);
  EXPECT_EQ(outcome.config->batch_size, kMostBatchSize);
  EXPECT_EQ(outcome.config->db_retry_seconds, kMostDbRetrySeconds);
  EXPECT_EQ(outcome.config->db_stall_seconds, kMostDbStallSeconds);
  EXPECT_EQ(outcome.config->rpc_timeout_seconds, kMostRpcTimeoutSeconds);
  EXPECT_EQ(kMostConcurrency, 1000u);
  EXPECT_EQ(kMostBatchSize, 10000u);
  EXPECT_EQ(kMostDbRetrySeconds, 86400u);
  EXPECT_EQ(kMostDbStallSeconds, 86400u);
  EXPECT_EQ(kMostRpcTimeoutSeconds, 86400u);
}

TEST_F(ConfigTest, ScheduledRunOptions) {
  auto outcome = parse({"--rpc-url", "r", "--database-url", "d"});
  ASSERT_TRUE(outcome.config);
  EXPECT_EQ(outcome.config->rpc_retries, 0u);
  EXPECT_FALSE(outcome.config->prune);
  EXPECT_EQ(outcome.config->prune_limit_percent, 10u);
  EXPECT_EQ(outcome.config->report_path, "");
  EXPECT_EQ(outcome.config->page_size, 0u);
  EXPECT_FALSE(outcome.config->changed_since_slot);
  EXPECT_EQ(outcome.config->rpc_rate, 0u);
  EXPECT_FALSE(outcome.config->max_failed_rows);
  outcome =
      parse({"--rpc-url", "r", "--database-url", "d", "--rpc-retries", "100", "--prune", "--prune-limit", "0",
             "--report", "/var/lib/x.prom", "--page-size", "10000", "--rpc-rate", "1000", "--max-failed-rows", "0"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_EQ(outcome.config->rpc_retries, 100u);
  EXPECT_EQ(outcome.config->rpc_rate, 1000u);
  EXPECT_TRUE(outcome.config->prune);
  EXPECT_EQ(outcome.config->prune_limit_percent, 0u);
  EXPECT_EQ(outcome.config->report_path, "/var/lib/x.prom");
  EXPECT_EQ(outcome.config->page_size, 10000u);
  EXPECT_EQ(outcome.config->max_failed_rows, 0u);
  EXPECT_FALSE(outcome.config->one_call_only);
  EXPECT_FALSE(outcome.config->consistent);
  outcome = parse({"--rpc-url", "r", "--database-url", "d", "--page-size", "1", "--changed-since-slot",
                   "18446744073709551615", "--consistent"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_EQ(outcome.config->changed_since_slot, UINT64_MAX);
  EXPECT_TRUE(outcome.config->consistent);
  EXPECT_FALSE(outcome.config->changed_since_last);
  EXPECT_FALSE(outcome.config->one_call_only);
  // --page-size 0 keeps the one call, whatever the node says of it.
  outcome = parse({"--rpc-url", "r", "--database-url", "d", "--page-size", "0"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_EQ(outcome.config->page_size, 0u);
  EXPECT_TRUE(outcome.config->one_call_only);
}

// The options of runs that know each other: off by default; `last` is left for the runs table.
TEST_F(ConfigTest, RunsTableOptions) {
  auto outcome = parse({"--rpc-url", "r", "--database-url", "d"});
  ASSERT_TRUE(outcome.config);
  EXPECT_FALSE(outcome.config->init_schema);
  EXPECT_EQ(outcome.config->wait_for_lease_seconds, 0u);
  EXPECT_FALSE(outcome.config->verify);
  EXPECT_FALSE(outcome.config->changed_since_last);
  outcome = parse({"--rpc-url", "r", "--database-url", "d", "--init-schema", "--wait-for-lease", "86400", "--page-size",
                   "10", "--changed-since-slot", "last"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_TRUE(outcome.config->init_schema);
  EXPECT_EQ(outcome.config->wait_for_lease_seconds, kMostLeaseWaitSeconds);
  EXPECT_TRUE(outcome.config->changed_since_last);
  outcome = parse({"--rpc-url", "r", "--database-url", "d", "--verify", "--mints-only", "--page-size", "10"});
  ASSERT_TRUE(outcome.config) << outcome.output;
  EXPECT_TRUE(outcome.config->verify);
}

TEST_F(ConfigTest, RejectedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* names_the_problem;
  };
  const Case cases[] = {
      {"negative", {"--concurrency", "-1"}, "-1"},
      {"fraction", {"--concurrency", "1.5"}, "1.5"},
      {"letters", {"--min-slot", "abc"}, "abc"},
      {"leading space", {"--min-slot", " 5"}, "--min-slot"},
      {"trailing space", {"--min-slot", "5 "}, "--min-slot"},
      {"two plus signs", {"--min-slot", "++5"}, "++5"},
      {"lone plus", {"--concurrency", "+"}, "--concurrency"},
      {"empty", {"--concurrency", ""}, "--concurrency"},
      {"hexadecimal", {"--concurrency", "0x10"}, "0x10"},
      {"overflow", {"--min-slot", "18446744073709551616"}, "18446744073709551616"},
      {"missing value", {"--min-slot"}, "--min-slot"},
      {"unknown option", {"--verbose"}, "--verbose"},
      {"short option", {"-c", "3"}, "-c"},
      {"positional", {"extra"}, "extra"},
      {"named twice", {"--concurrency", "1", "--concurrency", "2"}, "--concurrency"},
      {"negative retry budget", {"--db-retry-seconds", "-1"}, "-1"},
      {"retry budget in letters", {"--db-retry-seconds", "abc"}, "abc"},
      {"negative batch size", {"--batch-size", "-1"}, "-1"},
      {"batch size in letters", {"--batch-size", "many"}, "many"},
      {"a value for a flag", {"--skip-unchanged=yes"}, "skip-unchanged"},
      {"no time at all", {"--rpc-timeout", "0"}, "'0'"},
      {"negative time", {"--rpc-timeout", "-5"}, "-5"},
      {"time in letters", {"--rpc-timeout", "soon"}, "soon"},
      // Above the documented bounds: the message names the option, the value and the bound.
      {"a time limit of centuries", {"--rpc-timeout", "10000000000"}, "--rpc-timeout: invalid value '10000000000'"},
      {"a time limit past a day", {"--rpc-timeout", "86401"}, "--rpc-timeout: invalid value '86401': at most 86400"},
      {"the largest time limit", {"--rpc-timeout", "18446744073709551615"}, "--rpc-timeout: invalid value"},
      {"a retry budget past a day", {"--db-retry-seconds", "86401"}, "--db-retry-seconds: invalid value '86401'"},
      {"a stall bound past a day", {"--db-stall-seconds", "86401"}, "--db-stall-seconds: invalid value '86401'"},
      {"a negative stall bound", {"--db-stall-seconds", "-1"}, "-1"},
      {"a stall bound in letters", {"--db-stall-seconds", "1m"}, "1m"},
      {"a fractional stall bound", {"--db-stall-seconds", "0.5"}, "0.5"},
      {"a batch past the bound", {"--batch-size", "10001"}, "--batch-size: invalid value '10001': at most 10000"},
      {"concurrency past the bound", {"--concurrency", "1001"}, "--concurrency: invalid value '1001': at most 1000"},
      {"the largest concurrency", {"--concurrency", "18446744073709551615"}, "--concurrency: invalid value"},
      {"retries past the bound", {"--rpc-retries", "101"}, "--rpc-retries: invalid value '101': at most 100"},
      {"retries in letters", {"--rpc-retries", "forever"}, "forever"},
      {"a negative failed-row limit", {"--max-failed-rows", "-1"}, "--max-failed-rows: invalid value '-1'"},
      {"a failed-row limit in letters", {"--max-failed-rows", "none"}, "none"},
      {"no request a second", {"--rpc-rate", "0"}, "--rpc-rate: at least 1 request a second"},
      {"a rate past the bound", {"--rpc-rate", "1001"}, "--rpc-rate: invalid value '1001': at most 1000"},
      {"a fractional rate", {"--rpc-rate", "2.5"}, "2.5"},
      {"a prune limit past all", {"--prune", "--prune-limit", "101"}, "--prune-limit: invalid value '101'"},
      {"a fractional prune limit", {"--prune", "--prune-limit", "2.5"}, "2.5"},
      {"a prune limit without a prune", {"--prune-limit", "5"}, "--prune-limit goes with --prune"},
      {"a prune in a dry run", {"--prune", "--dry-run"}, "--prune needs the database"},
      {"sweeps without pages", {"--consistent"}, "--consistent needs --page-size N"},
      {"sweeps of the one call", {"--page-size", "0", "--consistent"}, "--consistent needs --page-size N"},
      {"a slot with the one call",
       {"--page-size", "0", "--changed-since-slot", "5"},
       "--changed-since-slot needs --page-size"},
      {"a page past the bound", {"--page-size", "10001"}, "--page-size: invalid value '10001': at most 10000"},
      {"a slot without pages", {"--changed-since-slot", "5"}, "--changed-since-slot needs --page-size"},
      {"a slot in letters", {"--page-size", "7", "--changed-since-slot", "x"}, "'x'"},
      {"an incremental run cannot prune",
       {"--page-size", "7", "--changed-since-slot", "5", "--prune"},
       "--prune cannot go with --changed-since-slot"},
      {"nor one from the last slot",
       {"--page-size", "7", "--changed-since-slot", "last", "--prune"},
       "--prune cannot go with --changed-since-slot"},
      {"the last slot without pages", {"--changed-since-slot", "last"}, "--changed-since-slot needs --page-size"},
      {"a slot neither a number nor last", {"--page-size", "7", "--changed-since-slot", "latest"}, "or last"},
      {"a wait past a day", {"--wait-for-lease", "86401"}, "--wait-for-lease: invalid value '86401': at most 86400"},
      {"a wait in letters", {"--wait-for-lease", "long"}, "long"},
      {"a dry run takes no lease",
       {"--dry-run", "--wait-for-lease", "5"},
       "--wait-for-lease goes with a run that writes"},
      {"nor does a verification",
       {"--verify", "--wait-for-lease", "5"},
       "--wait-for-lease goes with a run that writes"},
      {"a verification writes nothing", {"--verify", "--prune"}, "--verify writes nothing and cannot go with --prune"},
      {"a verification needs the table", {"--verify", "--dry-run"}, "--verify needs the database"},
      {"so does creating it", {"--init-schema", "--dry-run"}, "--init-schema needs the database"},
      {"and the last slot",
       {"--page-size", "7", "--changed-since-slot", "last", "--dry-run"},
       "--changed-since-slot last needs the database"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--rpc-url", "r", "--database-url", "d"});
    const auto outcome = parse(args);
    EXPECT_FALSE(outcome.config) << c.name;
    EXPECT_EQ(outcome.exit_status, 2) << c.name;
    EXPECT_THAT(outcome.output, HasSubstr(c.names_the_problem)) << c.name;
    EXPECT_THAT(outcome.output, HasSubstr("Usage: backfill_mint_accounts --rpc-url <RPC_URL>")) << c.name;
    EXPECT_THAT(outcome.output, HasSubstr("--help")) << c.name;
  }
}

TEST_F(ConfigTest, MissingRequiredOptionsAreAllNamed) {
  const auto outcome = parse({});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_THAT(outcome.output, HasSubstr("--rpc-url <RPC_URL>"));
  EXPECT_THAT(outcome.output, HasSubstr("--database-url <DATABASE_URL>"));
}

TEST_F(ConfigTest, HelpShowsVariableNamesButNeverTheirValues) {
  ScopedEnv db(kDatabaseUrlVariable, "postgres://user:hunter2@host/db");
  for (const char* flag : {"--help", "-h"}) {
    const auto outcome = parse({flag});
    EXPECT_FALSE(outcome.config);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_THAT(outcome.output, HasSubstr("DATA_SERVICE_RPC_URL"));
    EXPECT_THAT(outcome.output, HasSubstr("DATA_SERVICE_DATABASE_URL"));
    // One default per mode, and no "[default: 32]" beside it that holds for one mode only.
    EXPECT_THAT(outcome.output,
                ContainsRegex("--concurrency <CONCURRENCY> +[^\n]*default 256[^\n]*default one per core"));
    EXPECT_THAT(outcome.output, Not(ContainsRegex("--concurrency[^\n]*\\[default:")));
    EXPECT_THAT(outcome.output, HasSubstr("[default: 60]"));
    EXPECT_THAT(outcome.output, HasSubstr("--db-stall-seconds <SECONDS>"));
    EXPECT_THAT(outcome.output, Not(HasSubstr("hunter2")));
  }
}

// A mistyped option, a stray URL, a value given to the wrong option: the message says what was
// wrong and shows the argument as any message shows a URL, without its secrets.
TEST_F(ConfigTest, ARejectedArgumentIsShownWithoutItsSecrets) {
  const std::string url = "postgresql://u:Pw9xQr7Tz@db/x";
  const struct {
    std::vector<std::string> args;
    const char* names_it;
  } cases[] = {
      {{"--databaseurl=" + url, "--database-url", "d"}, "--databaseurl=postgresql://***@db/***"},
      {{"--database-url", url, "postgresql://u:Pw9xQr7Tz@db/y"}, "not expected: postgresql://***@db/***"},
      {{"--database_url", url}, "postgresql://***@db/*** --database_url"},
      {{"--database-url", url, "POSTGRESQL://u:Pw9xQr7Tz@db/x"}, "not expected: postgresql://***@db/***"},
      {{"--database-url=host=db password=Pw9xQr7Tz", "--database-url=host=db password=Pw9xQr7Tz"}, "--database-url"},
      {{"--database-url", "d", "--concurrency", "host=db password='Pw9x'Qr7Tz"},
       "--concurrency: invalid value 'host=db password=********'"},
      {{"--database-url", "d", "--rpcurl", "https://node.example/v2/Pw9xQr7Tz?api-key=Pw9xQr7Tz"},
       "https://node.example/***/***?api-key=***"},
      {{"--database-url", "d", "https://alice:Pw9xQr7Tz@node.example/"}, "https://***@node.example/"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--rpc-url", "http://node:8899"});
    const auto outcome = parse(args);
    EXPECT_EQ(outcome.exit_status, 2) << c.names_it;
    EXPECT_THAT(outcome.output, HasSubstr(c.names_it)) << outcome.output;
    for (const char* piece : {"Pw9x", "Qr7T", "7Tz"})
      EXPECT_THAT(outcome.output, Not(HasSubstr(piece))) << outcome.output;
  }
}

TEST_F(ConfigTest, AnEmptyReportPathIsAUsageError) {
  for (const auto& args : {std::vector<std::string>{"--report", "", "--rpc-url", "r", "--database-url", "d"},
                           std::vector<std::string>{"--rpc-url", "r", "--dry-run", "--report", ""}}) {
    const auto outcome = parse(args);
    EXPECT_FALSE(outcome.config);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_THAT(outcome.output, HasSubstr("--report: the path is empty"));
  }
}

TEST(ShownArguments, HideTheSecretsOfEachArgumentAndNothingElse) {
  const std::vector<const char*> args = {
      "/usr/bin/backfill_mint_accounts",
      "--rpc-url",
      "https://alice:N0deKey9@node.example/v2/N0deKey9?api-key=N0deKey9",
      "--database-url=postgresql://bob:Db9Pass7@db:5432/ledger?sslmode=require",
      "--database-url",
      "host=db user=bob password='Db9 Pass7'",
      "--rpc-url=http://127.0.0.1:8899",
      "--concurrency",
      "16",
      "--report",
      "/var/lib/report.prom",
      "pgsql://bob:Db9Pass7@db/ledger",
      "--rpc-url",
  };
  const std::vector<std::string> shown = {
      "/usr/bin/backfill_mint_accounts",
      "--rpc-url",
      "https://***@node.example/***/***?api-key=***",
      "--database-url=postgresql://bob:********@db:5432/ledger?sslmode=require",
      "--database-url",
      "host=db user=bob password=********",
      "--rpc-url=http://127.0.0.1:8899",
      "--concurrency",
      "16",
      "--report",
      "/var/lib/report.prom",
      "pgsql://***@db/***",
      "--rpc-url",
  };
  EXPECT_EQ(shown_arguments(args), shown);
}

// The process list reads the argument strings where the kernel laid them out, one after another:
// each is rewritten there, and no byte of a secret stays behind.
TEST(HideSecretArguments, RewritesTheArgumentStringsInPlace) {
  const std::vector<std::string> given = {"backfill_mint_accounts",           "--rpc-url",
                                          "https://node.example/v2/N0deKey9", "--database-url",
                                          "postgresql://bob:x@db/ledger",     "--dry-run"};
  std::string block;
  for (const auto& arg : given) block += arg + '\0';
  const auto size = block.size();
  std::vector<char*> argv;
  for (std::size_t at = 0; at < size; at += std::strlen(block.data() + at) + 1) argv.push_back(block.data() + at);
  argv.push_back(nullptr);

  hide_secret_arguments(static_cast<int>(given.size()), argv.data());
  // A shown form longer than its argument ("x" as "********") is cut to the argument's room.
  const std::string expected = "backfill_mint_accounts\0--rpc-url\0https://node.example/***/***\0"s +
                               "--database-url\0postgresql://bob:********@db\0--dry-run\0"s;
  ASSERT_EQ(block.size(), size);
  EXPECT_EQ(block.substr(0, expected.size()), expected);
  EXPECT_EQ(block.substr(expected.size()), std::string(size - expected.size(), '\0'));
  EXPECT_STREQ(argv[2], "https://node.example/***/***");
  EXPECT_STREQ(argv[5], "--dry-run");
  EXPECT_EQ(block.find("N0deKey9"), std::string::npos);

  // Nothing to hide: nothing is written.
  std::string plain = "cmd\0--rpc-url\0http://127.0.0.1:8899\0"s;
  const auto before = plain;
  std::vector<char*> plain_argv = {plain.data(), plain.data() + 4, plain.data() + 14, nullptr};
  hide_secret_arguments(3, plain_argv.data());
  EXPECT_EQ(plain, before);
}

TEST_F(ConfigTest, RejectionNeverEchoesTheDatabaseUrl) {
  ScopedEnv db(kDatabaseUrlVariable, "postgres://user:hunter2@host/db");
  const auto outcome = parse({"--concurrency", "x"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_THAT(outcome.output, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace ds::backfill
