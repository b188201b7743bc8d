// The command end to end: its own process against the node double and a private PostgreSQL.
#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "backfill/run.hpp"
#include "command/command_fixture.hpp"
#include "common/base64.hpp"
#include "db/pg_test_support.hpp"
#include "node_double/node_double.hpp"
#include "support/process.hpp"
#include "token/ledger_token_metadata.hpp"

namespace ds::backfill {
namespace {
using db::testing::AdminConnection;
using db::testing::TestUrl;
using ds::testing::ProcessOptions;
using ds::testing::ProcessResult;
using ds::testing::run_process;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

using testing::kBinary;
using testing::start_node;

class EndToEndTest : public testing::FreshDatabaseTest {
 protected:
  EndToEndTest() : FreshDatabaseTest("e2e") {}

  ProcessResult backfill(const std::string& rpc_url, const std::string& database_url,
                         std::vector<std::string> extra = {}, ProcessOptions options = {}) const {
    std::vector<std::string> argv = {kBinary, "--rpc-url", rpc_url, "--database-url", database_url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    options.env = testing::command_env();
    return run_process(argv, options);
  }

  // The run's own log lines, without their timestamps.
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find(" backfill_mint_accounts: ") != std::string::npos)
        result.push_back(line.substr(line.find("Z ") + 2));
    }
    return result;
  }

  std::string row_count() { return *db_->scalar("select count(*) from mint_accounts"); }
};

TEST_F(EndToEndTest, WritesOneRowPerDecodableMint) {
  NodeDoubleConfig config;
  config.accounts.accounts = 250;
  config.accounts.non_mint_share = 0.1;
  config.accounts.malformed_share = 0.1;
  const auto accounts = tools::generate_accounts(config.accounts);
  auto node = start_node(config);

  const auto result = backfill(node->url(), url_, {"--concurrency", "8"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  std::size_t mints = 0;
  for (const auto& account : accounts) {
    const auto address = account.address.to_base58();
    const auto row = db_->rows(
        "select version, encode(bytes, 'hex'), deserialized_data::text from mint_accounts "
        "where program_derived_address = '" +
        std::string(address.view()) + "'");
    if (!account.expected) {
      EXPECT_TRUE(row.empty()) << address.view() << " is not a mint with metadata";
      continue;
    }
    ++mints;
    ASSERT_EQ(row.size(), 1u) << address.view();
    EXPECT_EQ(row[0][0], "0");
    std::string hex;
    for (auto b : account.data) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(row[0][1], hex);
    const std::string expected_json = boost::json::serialize(*ledger::to_json(*account.expected));
    EXPECT_EQ(db_->scalar("select '" + *row[0][2] + "'::jsonb = '" + expected_json + "'::jsonb"), "t")
        << *row[0][2] << "\n"
        << expected_json;
  }
  ASSERT_GT(mints, 150u);
  EXPECT_EQ(row_count(), std::to_string(mints));

  const auto log = lines(result.out);
  const std::string info = " INFO backfill_mint_accounts: ";
  ASSERT_EQ(log.size(), 7u) << result.out;
  EXPECT_EQ(log[0], info + "Starting backfill: vmx_token_2022 mint accounts");
  // Once, for a database without the runs table: the run goes as it always did.
  EXPECT_EQ(log[1], info +
                        "the table public.backfill_mint_accounts_runs is absent: this run keeps no record and takes "
                        "no lease (sql/backfill_mint_accounts_runs.sql or --init-schema creates it)");
  EXPECT_EQ(log[2], info + "Fetched 250 program accounts");
  EXPECT_THAT(log[3], StartsWith(info + "Found " + std::to_string(mints) + " mints, "));
  EXPECT_THAT(log[4], StartsWith(info + "progress: 100/250 processed, "));
  EXPECT_THAT(log[5], StartsWith(info + "progress: 200/250 processed, "));
  EXPECT_EQ(log[6], info + "Backfill finished: 250 processed, " + std::to_string(mints) + " inserted, 0 failed");

  // A second run rewrites the same rows and stamps them again.
  const auto before = *db_->scalar("select max(db_updated_at) from mint_accounts");
  const auto again = backfill(node->url(), url_);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(row_count(), std::to_string(mints));
  EXPECT_EQ(db_->scalar("select count(*) from mint_accounts where db_updated_at > '" + before + "'"),
            std::to_string(mints));
}

// As under `| head -n 1`: the log's reader goes away after the first line, and the run still
// writes every row and ends as usual.
TEST_F(EndToEndTest, AReaderThatGoesAwayDoesNotEndTheRun) {
  NodeDoubleConfig config;
  config.accounts.accounts = 400;
  config.accounts.non_mint_share = 0.1;
  const auto accounts = tools::generate_accounts(config.accounts);
  const auto mints =
      std::count_if(accounts.begin(), accounts.end(), [](const auto& a) { return a.expected.has_value(); });
  auto node = start_node(config);

  ProcessOptions options;
  options.stdout_lines = 1;
  const auto result = backfill(node->url(), url_, {"--concurrency", "4"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(lines(result.out), ::testing::ElementsAre(HasSubstr("Starting backfill")));
  EXPECT_EQ(row_count(), std::to_string(mints));
}

TEST_F(EndToEndTest, EveryReplyFormAndEncodingGivesTheSameRows) {
  struct Variant {
    tools::ReplyForm form;
    tools::AccountEncoding encoding;
    bool gzip;
  };
  const Variant variants[] = {
      {tools::ReplyForm::Context, tools::AccountEncoding::Base64, false},
      {tools::ReplyForm::Bare, tools::AccountEncoding::Base64, false},
      {tools::ReplyForm::Context, tools::AccountEncoding::Base64Zstd, true},
      {tools::ReplyForm::Bare, tools::AccountEncoding::Base58, false},
  };
  std::optional<std::vector<std::vector<std::optional<std::string>>>> first;
  for (const auto& v : variants) {
    db_->exec("truncate mint_accounts");
    NodeDoubleConfig config;
    config.accounts.accounts = 60;
    config.accounts.non_mint_share = 0.2;
    config.form = v.form;
    config.encoding = v.encoding;
    config.gzip = v.gzip;
    auto node = start_node(config);
    const auto result = backfill(node->url(), url_);
    ASSERT_EQ(result.status, 0) << result.err;
    auto rows = db_->rows(
        "select program_derived_address, version, md5(bytes), deserialized_data::text from mint_accounts order by 1");
    ASSERT_FALSE(rows.empty());
    if (!first) {
      first = std::move(rows);
    } else {
      EXPECT_EQ(rows, *first);
    }
  }
}

TEST_F(EndToEndTest, FailedFetchEndsWithStatusOneAndNoRow) {
  const std::string good_key = "11111111111111111111111111111111";
  struct Case {
    const char* name;
    Reply reply;
    const char* cause;
  };
  const Case cases[] = {
      {"node unhealthy",
       Reply::fixed(
           200,
           R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"Node is behind by 42 slots","data":{"numSlotsBehind":42}},"id":0})"),
       "    RPC response error -32005: Node is behind by 42 slots; \n"},
      {"server error status", Reply::fixed(503, "busy"), "    HTTP status server error (503)"},
      {"a bad key among good accounts",
       Reply::fixed(
           200,
           R"({"jsonrpc":"2.0","result":[{"pubkey":")" + good_key +
               R"(","account":{"lamports":1,"data":["","base64"],"owner":")" + good_key +
               R"(","executable":false,"rentEpoch":0}},{"pubkey":"abc","account":{"lamports":1,"data":["","base64"],"owner":")" +
               good_key + R"(","executable":false,"rentEpoch":0}}],"id":0})"),
       "    parse error: expected Pubkey\n"},
      {"wrong shape", Reply::fixed(200, R"({"jsonrpc":"2.0","result":{"value":[]},"id":0})"),
       "    data did not match any variant of untagged enum OptionalContext\n"},
      {"cut off", Reply::generated().cut_off_after(1000), "    error sending request for url"},
  };
  for (const auto& c : cases) {
    NodeDoubleConfig config;
    config.accounts.accounts = 50;
    config.reply = c.reply;
    auto node = start_node(config);
    const auto result = backfill(node->url(), url_);
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.err;
    EXPECT_THAT(result.err, StartsWith("Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n" +
                                       std::string(c.cause)))
        << c.name;
    EXPECT_EQ(row_count(), "0") << c.name;
    EXPECT_THAT(result.out, Not(HasSubstr("Fetched"))) << c.name;
  }
}

// A reply that is not a result or an error object is a failed fetch, not an empty one: status 1,
// the usual report, no row, whatever good result travels beside it.
TEST_F(EndToEndTest, AReplyThatIsNeitherAResultNorAnErrorObjectIsAFailedFetch) {
  tools::GeneratorConfig generated;
  generated.accounts = 20;
  std::string mints = "[";
  for (const auto& account : tools::generate_accounts(generated)) {
    mints += fmt::format(
        R"({}{{"pubkey":"{}","account":{{"lamports":{},"data":["{}","base64"],"owner":"{}","executable":false,"rentEpoch":0}}}})",
        mints.size() == 1 ? "" : ",", account.address.to_base58().view(), account.lamports,
        common::base64_encode(account.data), kToken2022ProgramId.to_base58().view());
  }
  mints += "]";
  const std::string not_json_rpc = "    error decoding response body: ";
  struct Case {
    const char* name;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {"error is a string", R"({"jsonrpc":"2.0","error":"busy","id":0})",
       not_json_rpc + R"(the reply's "error" member is a string, not an error object)"},
      {"error is null", R"({"jsonrpc":"2.0","error":null,"id":0})",
       not_json_rpc + R"(the reply's "error" member is null, not an error object)"},
      {"error is a number", R"({"jsonrpc":"2.0","error":503,"id":0})",
       not_json_rpc + R"(the reply's "error" member is a number, not an error object)"},
      {"error is an array", R"({"jsonrpc":"2.0","error":[],"id":0})",
       not_json_rpc + R"(the reply's "error" member is an array, not an error object)"},
      {"mints and an error string", R"({"jsonrpc":"2.0","result":)" + mints + R"(,"error":"partial","id":0})",
       not_json_rpc + R"(the reply's "error" member is a string, not an error object)"},
      {"an error null and mints", R"({"jsonrpc":"2.0","error":null,"result":)" + mints + R"(,"id":0})",
       not_json_rpc + R"(the reply's "error" member is null, not an error object)"},
      {"mints and an error object",
       R"({"jsonrpc":"2.0","result":)" + mints + R"(,"error":{"code":-32000,"message":"m"},"id":0})",
       "    RPC response error -32000: m; "},
      {"neither member", R"({"jsonrpc":"2.0","id":0})",
       not_json_rpc + R"(the reply has neither a "result" nor an "error" member)"},
      {"mints twice", R"({"jsonrpc":"2.0","result":)" + mints + R"(,"result":[],"id":0})",
       not_json_rpc + R"(the reply has two "result" members)"},
      {"not an object", "[" + mints + "]", not_json_rpc + "the reply is an array, not a JSON-RPC response object"},
  };
  for (const auto& c : cases) {
    NodeDoubleConfig config;
    config.reply = Reply::fixed(200, c.body);
    auto node = start_node(config);
    const auto result = backfill(node->url(), url_, {"--no-progress"});
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.err;
    EXPECT_THAT(result.err,
                StartsWith("Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n" + c.cause))
        << c.name;
    EXPECT_EQ(row_count(), "0") << c.name;
    EXPECT_THAT(result.out, Not(HasSubstr("Fetched"))) << c.name;
  }
}

TEST_F(EndToEndTest, UnreachableNodeKeepsItsSecrets) {
  const auto result = backfill("http://user:hunter2@127.0.0.1:1/?api-key=secret", TestUrl::parse(url_).str());
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, StartsWith("Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n"));
  EXPECT_THAT(result.err + result.out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(result.err + result.out, Not(HasSubstr("secret")));
  const auto password = TestUrl::parse(url_).password;
  EXPECT_THAT(result.err + result.out, Not(HasSubstr(password)));
}

// A database that cannot take the rows stops the command before the node is asked: status 101,
// the server's or libpq's own words on standard error, one login attempt, no row.
TEST_F(EndToEndTest, DatabaseThatCannotTakeTheRowsStopsTheCommandBeforeTheFetch) {
  const auto role = db::testing::unique_name("role");
  db_->exec("CREATE ROLE " + role + " LOGIN PASSWORD 'right-password'");
  const auto missing = db::testing::unique_name("nodb");
  const auto no_version = db::testing::unique_name("noversion");
  AdminConnection(admin_url_)
      .create_database(no_version,
                       "CREATE TABLE public.mint_accounts (program_derived_address text PRIMARY KEY, bytes bytea, "
                       "deserialized_data jsonb, db_updated_at timestamptz)");
  const auto no_table = db::testing::unique_name("notable");
  AdminConnection(admin_url_).create_database(no_table, "SELECT 1");
  const auto tls_dir = db::testing::tls_cluster_dir();
  const auto tls_url = TestUrl::parse(
      db::testing::read_file(tls_dir + "/url").substr(0, db::testing::read_file(tls_dir + "/url").find('\n')));

  auto url = TestUrl::parse(url_);
  auto wrong_password = url;
  wrong_password.user = role;
  wrong_password.password = "wrong-password";
  auto unknown_role = url;
  unknown_role.user = db::testing::unique_name("nobody");
  auto wrong_port = url;
  wrong_port.port = "1";
  struct Case {
    const char* name;
    std::string url;
    std::string cause;
    std::string logged_once;  // what the server logs for the one login attempt
    std::vector<std::string> extra = {};
  };
  const Case cases[] = {
      {"wrong password", wrong_password.str(),
       "Failed to connect to the database: connection to server at \"127.0.0.1\", port " + url.port +
           " failed: FATAL:  password authentication failed for user \"" + role + "\"",
       "password authentication failed for user \"" + role + "\""},
      {"unknown role", unknown_role.str(), "password authentication failed for user \"" + unknown_role.user + "\"",
       "password authentication failed for user \"" + unknown_role.user + "\""},
      {"unknown database", url.with_database(missing).str(), "FATAL:  database \"" + missing + "\" does not exist",
       "database \"" + missing + "\" does not exist"},
      // A server that is away is waited for within --db-retry-seconds (see DatabaseFaultsTest): none here.
      {"nobody listening", wrong_port.str(), "port 1 failed: Connection refused", "", {"--db-retry-seconds", "0"}},
      {"sslmode=require without TLS", url.with("sslmode", "require").str(),
       "server does not support SSL, but SSL was required", ""},
      {"untrusted certificate", tls_url.with("sslmode", "require").str(), "certificate verify failed", ""},
      {"table without the version column", url.with_database(no_version).str(),
       "The table public.mint_accounts cannot take the rows: column \"version\" of relation \"mint_accounts\" does "
       "not exist (sql/mint_accounts.sql creates it)",
       ""},
      {"no table", url.with_database(no_table).str(),
       "The table public.mint_accounts cannot take the rows: relation \"public.mint_accounts\" does not exist "
       "(sql/mint_accounts.sql creates it)",
       ""},
  };
  const auto server_log = db::testing::server_log_path();
  for (const auto& c : cases) {
    NodeDoubleConfig config;
    config.accounts.accounts = 30;
    auto node = start_node(config);
    const auto result = backfill(node->url(), c.url, c.extra);
    EXPECT_EQ(result.status, 101) << c.name << "\n" << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.cause)) << c.name;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name << "\n" << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr(url.password))) << c.name;
    EXPECT_THAT(result.out, Not(HasSubstr("Fetched"))) << c.name;
    EXPECT_EQ(node->request_count(), 0u) << c.name;
    if (!c.logged_once.empty()) {
      const auto log = db::testing::read_file(server_log);
      std::size_t attempts = 0;
      for (auto at = log.find(c.logged_once); at != std::string::npos; at = log.find(c.logged_once, at + 1)) {
        ++attempts;
      }
      EXPECT_EQ(attempts, 1u) << c.name;
    }
  }
  EXPECT_EQ(row_count(), "0");
}

TEST_F(EndToEndTest, DatabaseUrlWithoutANameAbortsBeforeAnyRequest) {
  NodeDoubleConfig config;
  auto node = start_node(config);
  auto no_name = TestUrl::parse(url_);
  no_name.database = "";
  const auto result = backfill(node->url(), no_name.str());
  EXPECT_EQ(result.status, 101);
  EXPECT_THAT(result.err, StartsWith("Failed to create database connection pool: "));
  EXPECT_THAT(result.err, Not(HasSubstr(no_name.password)));
  EXPECT_EQ(node->request_count(), 0u);
}

}  // namespace
}  // namespace ds::backfill
