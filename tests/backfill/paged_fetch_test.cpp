// The paged fetch end to end: the command asks the node double for pages (getProgramAccountsV2)
// and writes into the test server what the single call would have written.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "backfill/command_fixture.hpp"
#include "node_double/expected_rows.hpp"
#include "node_double/mint_generator.hpp"
#include "node_double/node_double.hpp"

namespace ds::backfill {
namespace {
using ::testing::HasSubstr;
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

std::unique_ptr<NodeDouble> start(NodeDoubleConfig config) {
  auto node = NodeDouble::start(std::move(config));
  EXPECT_TRUE(node.has_value()) << node.error().report();
  return std::move(*node);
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
  const auto node = start(chain());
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
  const auto expected = single_call_rows(*start(config));
  config.script = {Reply::generated(), Reply::generated(), Reply::generated().cut_off_after(3000)};
  const auto node = start(config);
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
  const auto failing = start(config);
  const auto failed = backfill(failing->url(), {"--page-size", "100"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: failed to fetch program accounts for vmx_token_2022"));
  EXPECT_TRUE(table().empty());
}

// --rpc-rate 5 over 50 pages, with a 429 the transport retries and a cut page the run asks again:
// no second at the node holds more than 5 requests, and the run ends exact.
TEST_F(PagedFetchTest, RpcRateKeepsEverySecondAtTheNodeWithinTheRate) {
  auto config = chain();
  const auto expected = single_call_rows(*start(config));
  config.script = std::vector<Reply>(20, Reply::generated());
  config.script.push_back(Reply::too_many_requests("0"));
  config.script.insert(config.script.end(), 10, Reply::generated());
  config.script.push_back(Reply::generated().cut_off_after(2000));
  const auto node = start(config);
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
    const auto node = start(config);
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
  const auto node = start(config);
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
  const auto node = start(config);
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

}  // namespace
}  // namespace ds::backfill
