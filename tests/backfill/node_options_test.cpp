// The command's node-side options, end to end against the node double: --mints-only, --rpc-timeout,
// --dry-run, and the URL schemes it refuses. A dry run needs no database.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_double/node_double.hpp"
#include "support/process.hpp"

namespace ds::backfill {
namespace {
using ds::testing::ProcessOptions;
using ds::testing::ProcessResult;
using ds::testing::run_process;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;
using namespace std::chrono_literals;

// The path comes from a macro that the build must define as a string literal.
const std::string kBinary = DS_BACKFILL_BINARY;

// Runs the command as a process of its own against the given URL and waits for its status and
// output. The extra arguments go after the fixed ones, so a test can add options but not leave out
// --dry-run.
ProcessResult dry_run(const std::string& rpc_url, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {kBinary, "--rpc-url", rpc_url, "--dry-run"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ProcessOptions options;
  // The variables are listed without a value, so that the URL under test is the one on the command
  // line and no database URL is supplied.
  options.env = {{"DATA_SERVICE_LOG", std::nullopt},
                 {"DATA_SERVICE_RPC_URL", std::nullopt},
                 {"DATA_SERVICE_DATABASE_URL", std::nullopt}};
  return run_process(argv, options);
}

// The caller owns the node and must keep it alive until the command has ended, since the command
// calls the node's URL.
std::unique_ptr<NodeDouble> start(NodeDoubleConfig config) {
  auto node = NodeDouble::start(std::move(config));
  EXPECT_TRUE(node.has_value());
  return std::move(*node);
}

TEST(NodeOptions, DryRunCountsWithoutADatabaseAndPrintsOneLine) {
  NodeDoubleConfig config;
  config.accounts.accounts = 300;
  config.accounts.non_mint_share = 0.2;
  config.accounts.malformed_share = 0.1;
  // The expected counts come from a body built with the same account settings the node is given,
  // so no mint count is written by hand. Whatever is not a mint, by kind or by malformed data, has
  // to appear as skipped, hence 300 minus the mints.
  const auto stats = tools::ProgramAccountsBody::build(config.accounts, config.encoding, config.form, 1)->stats();
  auto node = start(config);
  const auto result = dry_run(node->url());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, fmt::format("Dry run: 300 accounts fetched, {} mints would be written, {} accounts skipped\n",
                                    stats.mints, 300 - stats.mints));
}

TEST(NodeOptions, DryRunWhoseFetchFailsExitsOne) {
  NodeDoubleConfig config;
  config.reply = Reply::fixed(503, "busy");
  auto node = start(config);
  const auto result = dry_run(node->url());
  EXPECT_EQ(result.status, 1);
  // The match covers the first line alone; the cause printed after it is left open.
  EXPECT_THAT(result.err, StartsWith("Error: failed to fetch program accounts for vmx_token_2022\n"));
  EXPECT_EQ(result.out, "");
}

// --mints-only adds one memcmp filter to the request and the node serves the mints alone; without
// it the request is the one the command always sent.
TEST(NodeOptions, MintsOnlyAsksTheNodeForMintsAlone) {
  NodeDoubleConfig config;
  config.accounts.accounts = 200;
  config.accounts.non_mint_share = 0.5;
  auto node = start(config);
  const auto all = dry_run(node->url());
  const auto mints = dry_run(node->url(), {"--mints-only"});
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(mints.status, 0) << mints.err;
  const auto requests = node->requests();
  // Both runs go to the same node, one after the other, so index 0 is the plain request and index
  // 1 the filtered one. The count must hold before either is indexed.
  ASSERT_EQ(requests.size(), 2u);
  // The part of the request that both runs share. It closes the options object, and the added "]}"
  // closes the parameters and the request, so the two bodies may differ in "filters" and nowhere
  // else.
  const std::string config_without =
      R"("encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":0,"withContext":null,"sortResults":null})";
  EXPECT_EQ(
      requests[0].body,
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,)" +
          config_without + "]}");
  EXPECT_EQ(
      requests[1].body,
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":[{"memcmp":{"offset":213,"encoding":"base58","bytes":"2"}}],)" +
          config_without + "]}");
  const auto mint_count = std::to_string(node->body().stats().mints);
  EXPECT_THAT(all.out, StartsWith("Dry run: 200 accounts fetched, " + mint_count + " mints would be written"));
  // With the filter, fetched and written are the same number and nothing is left to skip.
  EXPECT_EQ(mints.out, "Dry run: " + mint_count + " accounts fetched, " + mint_count +
                           " mints would be written, 0 accounts skipped\n");
}

// --rpc-timeout limits each attempt: a node that answers after 2 s fails a 1 s limit, with the
// transport's time-out, and passes a 3 s one. (That the limit is 30 s unless given is a
// configuration test.)
TEST(NodeOptions, RpcTimeoutLimitsEachAttempt) {
  NodeDoubleConfig config;
  config.accounts.accounts = 10;
  config.reply = Reply::generated().delayed(2s);
  auto node = start(config);
  struct Case {
    const char* limit;
    bool succeeds;
  };
  for (const Case c : {Case{"1", false}, Case{"3", true}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = dry_run(node->url(), {"--rpc-timeout", c.limit});
    // The time includes starting the process, so the checks below set lower bounds and no upper
    // one.
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.succeeds) {
      EXPECT_EQ(result.status, 0) << c.limit << result.err;
      EXPECT_THAT(result.out, StartsWith("Dry run: 10 accounts fetched")) << c.limit;
      EXPECT_GE(took, 2s) << c.limit;
    } else {
      EXPECT_EQ(result.status, 1) << c.limit;
      EXPECT_THAT(result.err, HasSubstr("error sending request for url")) << c.limit;
      EXPECT_THAT(result.err, HasSubstr("timed out")) << c.limit;
      // The bound lies a little under the 1 s limit to allow for timer differences, yet an error
      // that came at once would still fail it.
      EXPECT_GE(took, 900ms) << c.limit;
    }
  }
}

TEST(NodeOptions, OnlyHttpAndHttpsUrlsAreTaken) {
  for (const char* url : {"ftp://127.0.0.1:1/", "file:///etc/passwd", "gopher://127.0.0.1:1/"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = dry_run(url);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << url;
    EXPECT_EQ(result.status, 1) << url;
    EXPECT_THAT(result.err, StartsWith("Error: failed to fetch program accounts for vmx_token_2022\n")) << url;
    const std::string scheme(url, std::string_view(url).find(':'));
    EXPECT_THAT(result.err, HasSubstr("Protocol \"" + scheme + "\" not supported")) << url << result.err;
    // The password file normally has an entry starting with "root:", so finding that text would
    // mean the file had been read and echoed.
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("root:"))) << url;
  }
}

}  // namespace
}  // namespace ds::backfill
