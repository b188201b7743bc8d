// The paged fetch end to end: the command asks the node double for pages (getProgramAccountsV2)
// and writes into the test server what the single call would have written.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "command/command_fixture.hpp"
#include "node_double/expected_rows.hpp"
#include "node_double/mint_generator.hpp"
#include "node_double/moving_chain.hpp"
#include "node_double/node_double.hpp"

namespace ds::backfill {
namespace {
using ds::testing::read_file;
using ::testing::HasSubstr;
using testing::start_node;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

NodeDoubleConfig chain(std::uint64_t accounts = 500) {
  NodeDoubleConfig config;
  config.accounts.accounts = accounts;
  config.accounts.non_mint_share = 0.3;
  config.accounts.malformed_share = 0.05;
  return config;
}

class PagedFetchTest : public testing::FreshDatabaseTest {
 protected:
  PagedFetchTest() : FreshDatabaseTest("paged") {}

  // Every row: address -> version, bytes and document.
  std::map<std::string, std::string> table() const {
    std::map<std::string, std::string> rows;
    for (const auto& row :
         db_->rows("SELECT program_derived_address, version::text || ' ' || encode(bytes, 'hex') || ' ' || "
                   "coalesce(deserialized_data::text, '') FROM mint_accounts")) {
      rows.emplace(*row[0], *row[1]);
    }
    return rows;
  }

  // The rows a single getProgramAccounts call leaves.
  std::map<std::string, std::string> single_call_rows(const NodeDouble& node, std::vector<std::string> extra = {}) {
    db_->exec("TRUNCATE mint_accounts");
    const auto result = backfill(node.url(), std::move(extra));
    EXPECT_EQ(result.status, 0) << result.err;
    auto rows = table();
    db_->exec("TRUNCATE mint_accounts");
    return rows;
  }

  static std::size_t page_requests(const NodeDouble& node) {
    std::size_t pages = 0;
    for (const auto& request : node.requests()) pages += request.body.find("getProgramAccountsV2") != std::string::npos;
    return pages;
  }
};

// Pages of 1, 7 and 10,000 accounts, in per-row and batch modes and with the mints-only filter
// (whose pages are short, or empty, well before the end), leave the single call's rows.
TEST_F(PagedFetchTest, EveryPageSizeLeavesTheRowsOfTheSingleCall) {
  const auto node = start_node(chain());
  const auto expected = single_call_rows(*node);
  ASSERT_EQ(expected.size(), node->stats().mints);
  struct Case {
    std::string page_size;
    std::vector<std::string> extra;
    std::size_t pages;
  };
  const std::vector<Case> cases = {
      {"1", {}, 500},
      {"7", {"--batch-size", "50"}, 72},
      {"10000", {}, 1},
      {"7", {"--mints-only"}, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("--page-size " + c.page_size + " " + fmt::format("{}", fmt::join(c.extra, " ")));
    db_->exec("TRUNCATE mint_accounts");
    const auto before = page_requests(*node);
    auto args = c.extra;
    args.insert(args.end(), {"--page-size", c.page_size});
    const auto result = backfill(node->url(), args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(table(), expected);
    EXPECT_EQ(page_requests(*node) - before, c.pages);
    EXPECT_THAT(result.out, HasSubstr(fmt::format(" program accounts in {} pages (the first at slot 1000)", c.pages)));
  }
}

// A page cut short once is asked again with its cursor; the run ends with exactly the rows of
// the single call, and none from the cut page is written twice or lost.
TEST_F(PagedFetchTest, APageCutOnceIsAskedAgainWithItsCursor) {
  auto config = chain();
  const auto expected = single_call_rows(*start_node(config));
  config.script = {Reply::generated(), Reply::generated(), Reply::generated().cut_off_after(3000)};
  const auto node = start_node(config);
  const auto result = backfill(node->url(), {"--page-size", "100", "--rpc-retries", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(table(), expected);
  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 6u);
  // The third request (the cut one) and the fourth ask for the same page.
  const auto cursor = [](const std::string& body) {
    const auto request = boost::json::parse(body);
    const auto& page = request.at("params").as_array().at(1).as_object();
    return page.contains("paginationKey") ? boost::json::serialize(page.at("paginationKey")) : std::string();
  };
  EXPECT_NE(cursor(requests[2].body), "");
  EXPECT_EQ(cursor(requests[2].body), cursor(requests[3].body));
  EXPECT_NE(cursor(requests[3].body), cursor(requests[4].body));
  EXPECT_THAT(result.out, HasSubstr("WARN backfill_mint_accounts: the node call failed ("));
  EXPECT_THAT(result.out, HasSubstr("(retry 1 of 1)"));

  // Without a retry the cut page fails the whole run, and nothing is written.
  db_->exec("TRUNCATE mint_accounts");
  config.script = {Reply::generated(), Reply::generated().cut_off_after(3000)};
  const auto failing = start_node(config);
  const auto failed = backfill(failing->url(), {"--page-size", "100"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: failed to fetch program accounts for vmx_token_2022"));
  EXPECT_TRUE(table().empty());
}

// --rpc-rate 5 over 50 pages, with a 429 the transport retries and a cut page the run asks again:
// no second at the node holds more than 5 requests, and the run ends exact.
TEST_F(PagedFetchTest, RpcRateKeepsEverySecondAtTheNodeWithinTheRate) {
  auto config = chain();
  const auto expected = single_call_rows(*start_node(config));
  config.script = std::vector<Reply>(20, Reply::generated());
  config.script.push_back(Reply::too_many_requests("0"));
  config.script.insert(config.script.end(), 10, Reply::generated());
  config.script.push_back(Reply::generated().cut_off_after(2000));
  const auto node = start_node(config);
  const auto result = backfill(node->url(), {"--page-size", "10", "--rpc-rate", "5", "--rpc-retries", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(table(), expected);
  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 52u);
  std::size_t most = 0;
  for (const auto& from : requests) {
    const auto within = std::count_if(requests.begin(), requests.end(), [&](const tools::RecordedRequest& other) {
      return other.received >= from.received && other.received < from.received + std::chrono::seconds(1);
    });
    most = std::max(most, static_cast<std::size_t>(within));
  }
  EXPECT_EQ(most, 5u);
}

// A node that does not know the paged method ends the run with status 1 and words that say so and
// what to do, whether it says so in JSON-RPC or in HTTP.
TEST_F(PagedFetchTest, ANodeWithoutThePagedQuerySaysSo) {
  for (const auto method :
       {tools::PagedMethod::MethodNotFound, tools::PagedMethod::Http400, tools::PagedMethod::Http501}) {
    SCOPED_TRACE(std::string(tools::to_string(method)));
    auto config = chain();
    config.paged = method;
    const auto node = start_node(config);
    const auto result = backfill(node->url(), {"--page-size", "100", "--rpc-retries", "3"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("the node has no paged program-accounts query (getProgramAccountsV2); "
                                      "without --page-size the run asks for every account in one "
                                      "getProgramAccounts call"));
    EXPECT_EQ(node->request_count(), 1u);  // not retried
    EXPECT_TRUE(table().empty());
  }
}

// --changed-since-slot writes exactly the accounts written at or after the slot and leaves every
// other row of the table as it was.
TEST_F(PagedFetchTest, ChangedSinceSlotWritesExactlyTheAccountsWrittenSince) {
  const auto config = chain(800);
  const auto node = start_node(config);
  const auto everything = single_call_rows(*node);
  db_->exec("INSERT INTO mint_accounts (program_derived_address, version, bytes) VALUES ('Untouched', 1, '\\x01')");
  for (const std::uint64_t since : {990u, 500u, 1u}) {
    SCOPED_TRACE(since);
    db_->exec("DELETE FROM mint_accounts WHERE program_derived_address <> 'Untouched'");
    std::map<std::string, std::string> expected;
    std::size_t expected_accounts = 0;
    for (std::uint64_t i = 0; i < config.accounts.accounts; ++i) {
      if (tools::account_write_slot(config.accounts, i) < since) continue;
      ++expected_accounts;
      const auto address = std::string(tools::account_address(config.accounts, i).to_base58().view());
      if (const auto row = everything.find(address); row != everything.end()) expected.insert(*row);
    }
    expected.emplace("Untouched", "1 01 ");
    ASSERT_GT(expected.size(), 1u);
    const auto result = backfill(
        node->url(), {"--page-size", "64", "--changed-since-slot", std::to_string(since), "--batch-size", "7"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(table(), expected);
    EXPECT_THAT(result.out, HasSubstr(fmt::format("Fetched {} program accounts in 13 pages", expected_accounts)));
  }
}

// A page that opens with an account an earlier page sent (the chain moved between the pages)
// keeps the later state's row, in both modes.
TEST_F(PagedFetchTest, AnAddressRepeatedOnALaterPageKeepsItsLaterState) {
  auto config = chain(300);
  config.repeat_every_pages = 2;
  const auto node = start_node(config);
  tools::FetchedStates states(config.accounts, tools::FetchPlan{10, 2, 0});
  std::map<std::string, std::string> expected_documents;
  std::size_t later = 0;
  for (std::uint64_t i = 0; i < config.accounts.accounts; ++i) {
    const auto first = tools::generate_account(config.accounts, i);
    const auto* final_state = states.final_state(first);
    if (final_state == nullptr || !final_state->expected) continue;
    later += final_state->state == tools::AccountState::Later;
    expected_documents.emplace(std::string(final_state->address.to_base58().view()),
                               std::string(final_state->expected->name));
  }
  ASSERT_GT(later, 5u);
  for (const std::string batch_size : {"0", "25"}) {
    SCOPED_TRACE(batch_size);
    db_->exec("TRUNCATE mint_accounts");
    const auto result = backfill(node->url(), {"--page-size", "10", "--batch-size", batch_size});
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> names;
    for (const auto& row : db_->rows("SELECT program_derived_address, deserialized_data->>'name' FROM mint_accounts")) {
      names.emplace(*row[0], *row[1]);
    }
    EXPECT_EQ(names, expected_documents);
  }
}

// A node whose cursors go round a cycle of 2 or 3, or that leads on through empty pages for ever,
// ends the run with status 1 and the walk's own words, after a bounded number of requests, no row.
TEST_F(PagedFetchTest, AWalkThatWouldNeverEndEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::uint32_t cycle;
    bool endless;
    std::size_t requests;
    std::string words;
  };
  const Case cases[] = {
      {"a cycle of 2", 2, false, 3, "page 3 led the walk back to the cursor page 1 had given"},
      {"a cycle of 3", 3, false, 4, "page 4 led the walk back to the cursor page 1 had given"},
      {"endless empty pages", 0, true, 1001,
       "1000 pages in a row brought no account (pages 2 to 1001), so the node's pages would never end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = chain();
    config.cursor_cycle = c.cycle;
    config.endless_empty_pages = c.endless;
    const auto node = start_node(config);
    const auto result = backfill(node->url(), {"--page-size", "100", "--rpc-retries", "3"});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_THAT(result.err, HasSubstr("Error: failed to fetch program accounts for vmx_token_2022"));
    EXPECT_THAT(result.err, HasSubstr(c.words));
    EXPECT_EQ(node->request_count(), c.requests);
    EXPECT_TRUE(table().empty());
  }
}

// The one call refused because the program is too large for it (in a provider's words, -32010,
// HTTP 413) goes on in pages of 5,000 and ends exact, the report saying it was paged;
// --page-size 0 keeps the one call and its failure, with words that name the way round.
TEST_F(PagedFetchTest, TheOneCallRefusedAsTooLargeGoesOnInPagesAndEndsExact) {
  const auto expected = single_call_rows(*start_node(chain()));
  const auto report_path = ::testing::TempDir() + db::testing::unique_name("paged-report") + ".json";
  struct Case {
    tools::NodeRefusal refusal;
    std::string words;
  };
  const Case cases[] = {
      {tools::NodeRefusal::TooManyAccounts, "Too many accounts requested (10000001 pubkeys)"},
      {tools::NodeRefusal::ExcludedFromIndexes, "RPC response error -32010: "},
      {tools::NodeRefusal::PayloadTooLarge, "HTTP status client error (413)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tools::to_string(c.refusal)));
    auto config = chain();
    config.refuse_single_call = c.refusal;
    const auto node = start_node(config);
    db_->exec("TRUNCATE mint_accounts");
    const auto result = backfill(node->url(), {"--batch-size", "100", "--report", report_path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(table(), expected);
    EXPECT_THAT(result.out, HasSubstr("WARN backfill_mint_accounts: the node will not list the program's accounts in "
                                      "one call ("));
    EXPECT_THAT(result.out, HasSubstr(c.words));
    EXPECT_THAT(result.out, HasSubstr("); asking in pages of 5000 accounts instead (--page-size N asks for pages "
                                      "directly, --page-size 0 keeps the one call)"));
    EXPECT_THAT(result.out, HasSubstr("Fetched 500 program accounts in 1 pages (the first at slot 1000)"));
    EXPECT_EQ(node->request_count(), 2u);
    const auto report = boost::json::parse(read_file(report_path)).as_object();
    EXPECT_EQ(report.at("page_size").as_int64(), 5000);
    EXPECT_EQ(report.at("context_slot").as_int64(), 1000);

    db_->exec("TRUNCATE mint_accounts");
    const auto kept = backfill(node->url(), {"--page-size", "0", "--rpc-retries", "2"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_THAT(kept.err, HasSubstr(c.words));
    EXPECT_THAT(kept.err, HasSubstr("the node will not list the program's accounts in one call; without "
                                    "--page-size 0 the run asks for them in pages, as --page-size N does"));
    EXPECT_EQ(node->request_count(), 3u);
    EXPECT_TRUE(table().empty());
  }
  std::filesystem::remove(report_path);
}

// The other refusals end the run with status 1, the node's words and what to try: a 403 or a
// filter rule to the mints-only query (which without --mints-only is served), "deprioritized" for
// the one call and for pages.
TEST_F(PagedFetchTest, OtherRefusalsEndWithWordsThatNameWhatToTry) {
  struct Case {
    const char* name;
    tools::NodeRefusal single_call;
    tools::NodeRefusal pages;
    std::vector<std::string> args;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"403 to the mints-only call",
       tools::NodeRefusal::Forbidden,
       tools::NodeRefusal::None,
       {"--mints-only"},
       {"HTTP status client error (403)",
        "try leaving out --mints-only, which sends the query without a filter, or "
        "--page-size N, which asks in pages"}},
      {"403 to mints-only pages",
       tools::NodeRefusal::None,
       tools::NodeRefusal::Forbidden,
       {"--mints-only", "--page-size", "100"},
       {"HTTP status client error (403)", "try leaving out --mints-only, which sends the query without a filter"}},
      {"a filter rule",
       tools::NodeRefusal::FilterRule,
       tools::NodeRefusal::None,
       {"--mints-only"},
       {"RPC response error -32602: Invalid params: a memcmp filter is taken only beside a dataSize filter",
        "leaving out --mints-only sends the query without one"}},
      {"the one call deprioritized",
       tools::NodeRefusal::Deprioritized,
       tools::NodeRefusal::None,
       {},
       {"RPC response error -32603: Request deprioritized",
        "the node put off the one call as too heavy for it now; --page-size 5000 asks for the accounts in pages"}},
      {"a page deprioritized",
       tools::NodeRefusal::None,
       tools::NodeRefusal::Deprioritized,
       {"--page-size", "100"},
       {"RPC response error -32603: Request deprioritized",
        "a smaller --page-size, or fewer requests a second (--rpc-rate), may pass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = chain();
    config.refuse_single_call = c.single_call;
    config.refuse_pages = c.pages;
    const auto node = start_node(config);
    auto args = c.args;
    args.insert(args.end(), {"--rpc-retries", "2"});
    const auto result = backfill(node->url(), args);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_THAT(result.err, HasSubstr("Error: failed to fetch program accounts for vmx_token_2022"));
    for (const auto& words : c.words) EXPECT_THAT(result.err, HasSubstr(words));
    EXPECT_EQ(node->request_count(), 1u);  // neither retried nor asked another way
    EXPECT_TRUE(table().empty());
  }
  // A refusal of filters leaves the query without them alone.
  auto config = chain();
  config.refuse_single_call = tools::NodeRefusal::Forbidden;
  const auto node = start_node(config);
  const auto result = backfill(node->url());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(table().size(), node->stats().mints);
}

// A chain that moves during the walk: accounts written and created on pages already passed. A
// plain walk leaves the chain as it started and misses every change; --consistent sweeps for what
// was written since, writes the latest state of every account, and reports the slot the copy is
// exact at: the first slot of its last sweep, which brought nothing.
TEST_F(PagedFetchTest, AConsistentCopyOfAMovingChainHoldsItsLatestStateAtTheSlotItReports) {
  auto config = chain(600);
  config.motion = {
      .moving_pages = 10, .writes_per_page = 4, .creates_per_page = 2, .unborn_share = 0.1, .slots_per_page = 3};
  const auto bytes_of = [&](tools::ChainView view, const tools::ChainState& state) {
    std::map<std::string, std::string> rows;
    tools::for_each_account(state, view, [&](const tools::GeneratedAccount& account) {
      if (!account.expected) return;
      std::string hex;
      for (const auto byte : account.data) hex += fmt::format("{:02x}", byte);
      rows.emplace(account.address.to_base58().view(), std::move(hex));
    });
    return rows;
  };
  const auto stored = [&] {
    std::map<std::string, std::string> rows;
    for (const auto& row : db_->rows("SELECT program_derived_address, encode(bytes, 'hex') FROM mint_accounts")) {
      rows.emplace(*row[0], *row[1]);
    }
    return rows;
  };
  const auto report_path = ::testing::TempDir() + db::testing::unique_name("consistent-report") + ".json";
  for (const std::string batch_size : {"0", "50"}) {
    SCOPED_TRACE("--batch-size " + batch_size);
    const auto plain_node = start_node(config);
    db_->exec("TRUNCATE mint_accounts");
    const auto plain = backfill(plain_node->url(), {"--page-size", "20", "--batch-size", batch_size});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto moved = plain_node->chain();
    const auto created = std::count_if(moved.state->changes().begin(), moved.state->changes().end(),
                                       [](const tools::ChainChange& change) { return change.created; });
    ASSERT_EQ(moved.state->changes().size() - static_cast<std::size_t>(created), 10u * 4u);
    ASSERT_GT(created, 10);
    const auto started = bytes_of(tools::ChainView::AsItStarted, *moved.state);
    const auto stands = bytes_of(tools::ChainView::AsItStands, *moved.state);
    ASSERT_NE(started, stands);
    EXPECT_EQ(stored(), started);

    const auto node = start_node(config);
    db_->exec("TRUNCATE mint_accounts");
    const auto consistent = backfill(
        node->url(), {"--page-size", "20", "--batch-size", batch_size, "--consistent", "--report", report_path});
    ASSERT_EQ(consistent.status, 0) << consistent.err;
    EXPECT_EQ(stored(), stands);
    // The last sweep's first page, as the node served it, is the slot the copy is exact at.
    const auto record = node->chain();
    EXPECT_EQ(record.state->changes(), moved.state->changes());
    std::optional<std::uint64_t> last_sweep;
    std::size_t sweeps = 0;
    for (const auto& page : record.pages) {
      if (page.begin == 0 && page.changed_since_slot > 0) {
        last_sweep = page.slot;
        ++sweeps;
      }
    }
    ASSERT_TRUE(last_sweep);
    EXPECT_EQ(sweeps, 2u);
    EXPECT_THAT(consistent.out, HasSubstr(fmt::format(": the copy is exact at slot {}", *last_sweep)));
    const auto report = boost::json::parse(read_file(report_path)).as_object();
    EXPECT_EQ(report.at("exact_slot").as_int64(), static_cast<std::int64_t>(*last_sweep));
    EXPECT_EQ(report.at("context_slot").as_int64(), 1000);
    EXPECT_EQ(report.at("page_size").as_int64(), 20);
  }
  std::filesystem::remove(report_path);
}

}  // namespace
}  // namespace ds::backfill
