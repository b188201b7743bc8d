// The double's paged query (getProgramAccountsV2) over HTTP: raw requests where the shape of a
// page matters, and the node client where a real fetch does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node_double/account_pages.hpp"
#include "node_double/expected_rows.hpp"
#include "node_double/gzip.hpp"
#include "node_double/moving_chain.hpp"
#include "node_double/node_double.hpp"
#include "rpc/errors/failure_class.hpp"
#include "rpc/rpc_client.hpp"
#include "support/run_task.hpp"
#include "tools/node_double_test_support.hpp"

namespace ds::tools {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using ds::testing::run_task;

const chain::Pubkey kProgram = *chain::Pubkey::from_str(kTokenProgramId);

// ---- Raw requests --------------------------------------------------------------------------------

std::string request_text(std::string_view method, json::object config, int id = 1) {
  json::object request;
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = json::array{kTokenProgramId, std::move(config)};
  return json::serialize(request);
}

std::string page_request(json::object config, int id = 1) {
  return request_text("getProgramAccountsV2", std::move(config), id);
}

// The body of a 200 answer, unpacked when it came gzipped.
std::string body_of(const Response& response) {
  EXPECT_EQ(response.result_int(), 200U) << response.body();
  if (response[http::field::content_encoding] != "gzip") return response.body();
  auto unpacked = gzip_decompress(response.body());
  EXPECT_TRUE(unpacked) << unpacked.error().report();
  return unpacked ? *unpacked : std::string();
}

// An account as sent: its address and its data text.
using SentAccount = std::pair<std::string, std::string>;

std::vector<SentAccount> sent_accounts(const json::array& list) {
  std::vector<SentAccount> accounts;
  for (const auto& keyed : list) {
    accounts.emplace_back(keyed.at("pubkey").as_string(), keyed.at("account").at("data").at(0).as_string());
  }
  return accounts;
}

struct RawPage {
  std::vector<SentAccount> accounts;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> slot;
};

// Reads a page in the form asked for: {accounts, paginationKey}, under "value" beside "context"
// when `with_context`; fails the test on any other shape.
RawPage read_page(const std::string& body, bool with_context, int id = 1) {
  RawPage page;
  const json::value reply = json::parse(body);
  EXPECT_EQ(reply.at("id"), id);
  const json::object* result = &reply.at("result").as_object();
  if (with_context) {
    EXPECT_EQ(result->size(), 2U);
    page.slot = result->at("context").at("slot").to_number<std::uint64_t>();
    EXPECT_EQ(result->at("context").at("apiVersion"), "2.1.6");
    result = &result->at("value").as_object();
  }
  EXPECT_EQ(result->size(), 2U) << body.substr(0, 200);
  page.accounts = sent_accounts(result->at("accounts").as_array());
  const auto& cursor = result->at("paginationKey");
  if (!cursor.is_null()) page.cursor = std::string(cursor.as_string());
  return page;
}

// The JSON-RPC error of an answer: its code and message.
std::pair<std::int64_t, std::string> rpc_error_of(const Response& response) {
  const json::value reply = json::parse(response.body());
  const auto& error = reply.at("error");
  return {error.at("code").as_int64(), std::string(error.at("message").as_string())};
}

NodeDoubleConfig mixed_accounts(std::uint64_t count) {
  NodeDoubleConfig config;
  config.accounts.accounts = count;
  config.accounts.non_mint_share = 0.2;
  config.accounts.malformed_share = 0.1;
  return config;
}

// Pages of any size, in either form, with any encoding and framing, give together exactly the
// accounts of the single call in its order; every page but the last is full.
TEST(NodeDoublePages, PagesOfEverySizeTogetherGiveTheSingleCall) {
  struct Case {
    std::uint32_t limit;
    bool with_context;
    AccountEncoding encoding = AccountEncoding::Base64;
    bool gzip = false;
    bool chunked = false;
  };
  const Case cases[] = {
      {1, false},
      {7, true},
      {kMaxPageLimit, true},
      {59, false, AccountEncoding::Base58},
      {60, true, AccountEncoding::Base64Zstd, true},
      {61, false, AccountEncoding::Base64, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("pages of {}{}, {}{}{}", c.limit, c.with_context ? " with context" : "",
                             to_string(c.encoding), c.gzip ? ", gzip" : "", c.chunked ? ", chunked" : ""));
    NodeDoubleConfig config = mixed_accounts(60);
    config.encoding = c.encoding;
    config.gzip = c.gzip;
    config.chunked = c.chunked;
    config.slot = 4321;
    const auto node = start(config);
    ASSERT_TRUE(node);
    TestClient client(node->port());
    const Headers accept = {{"accept-encoding", "gzip"}};
    const auto single = json::parse(body_of(client.post(request_text("getProgramAccounts", {}), accept)));
    const auto expected = sent_accounts(single.at("result").at("value").as_array());
    ASSERT_EQ(expected.size(), 60U);

    std::vector<SentAccount> paged;
    std::optional<std::string> cursor;
    std::size_t pages = 0;
    do {
      json::object params{{"limit", c.limit}, {"withContext", c.with_context}};
      if (cursor) params["paginationKey"] = *cursor;
      const auto response = client.post(page_request(params, static_cast<int>(pages)), accept);
      EXPECT_EQ(response[http::field::content_encoding], c.gzip ? "gzip" : "");
      const auto page = read_page(body_of(response), c.with_context, static_cast<int>(pages));
      EXPECT_EQ(page.slot, c.with_context ? std::optional<std::uint64_t>(4321) : std::nullopt);
      if (page.cursor) {
        EXPECT_EQ(page.accounts.size(), c.limit) << "page " << pages;
      }
      paged.insert(paged.end(), page.accounts.begin(), page.accounts.end());
      cursor = page.cursor;
      ++pages;
    } while (cursor && pages <= 60);
    EXPECT_EQ(pages, (60 + c.limit - 1) / c.limit);
    EXPECT_TRUE(paged == expected) << paged.size() << " accounts paged";
  }
}

// Filters apply within a page, after it was cut from the sequence: pages come short or empty and
// still lead on, and together hold what the filtered single call does.
TEST(NodeDoublePages, FilteredPagesAreShortOrEmptyBeforeTheEnd) {
  const auto node = start(mixed_accounts(100));
  ASSERT_TRUE(node);
  TestClient client(node->port());
  for (const char* filters : {R"([{"dataSize":165}])", R"([{"memcmp":{"offset":213,"bytes":"2"}}])"}) {
    SCOPED_TRACE(filters);
    const auto single =
        json::parse(client.post(request_text("getProgramAccounts", {{"filters", json::parse(filters)}})).body());
    const auto expected = sent_accounts(single.at("result").at("value").as_array());
    ASSERT_GT(expected.size(), 5U);
    ASSERT_LT(expected.size(), 95U);

    std::vector<SentAccount> paged;
    std::optional<std::string> cursor;
    std::size_t pages = 0;
    std::size_t short_pages = 0;
    std::size_t empty_pages = 0;
    do {
      json::object params{{"limit", 4}, {"filters", json::parse(filters)}};
      if (cursor) params["paginationKey"] = *cursor;
      const auto page = read_page(body_of(client.post(page_request(params))), false);
      ++pages;
      cursor = page.cursor;
      if (cursor && page.accounts.size() < 4) ++short_pages;
      if (cursor && page.accounts.empty()) ++empty_pages;
      paged.insert(paged.end(), page.accounts.begin(), page.accounts.end());
    } while (cursor && pages <= 100);
    EXPECT_EQ(pages, 25U);
    EXPECT_GT(short_pages, 0U);
    if (std::string_view(filters).find("dataSize") != std::string_view::npos) {
      EXPECT_GT(empty_pages, 0U);
    }
    EXPECT_TRUE(paged == expected) << paged.size() << " of " << expected.size();
  }
  // A filter that cannot be read is refused on a page as on the single call.
  const auto refused = client.post(page_request({{"filters", json::parse(R"([{"nothing":1}])")}}));
  EXPECT_EQ(rpc_error_of(refused).first, -32602);
}

// A limit outside 1..10000, or of another type, and a cursor the double did not issue are
// "Invalid params"; a cursor may be used again (a page asked twice is the same page); a null
// cursor or limit counts as none.
TEST(NodeDoublePages, LimitsAndCursorsOutsideWhatTheDoubleIssuesAreInvalidParams) {
  NodeDoubleConfig config;
  config.accounts.accounts = kMaxPageLimit + 1;
  config.accounts.data_size = 200;
  const auto node = start(config);
  ASSERT_TRUE(node);
  TestClient client(node->port());
  const auto page_of = [&](json::object params) {
    return read_page(body_of(client.post(page_request(params))), false);
  };

  const std::string bad_limit = "Invalid params: limit must be between 1 and 10000";
  for (const json::value& limit : {json::value(0), json::value(kMaxPageLimit + 1), json::value(-1), json::value(1.5),
                                   json::value("5"), json::value(std::uint64_t{1} << 32), json::value(true)}) {
    const auto response = client.post(page_request({{"limit", limit}}));
    EXPECT_EQ(response.result_int(), 200U);
    EXPECT_EQ(rpc_error_of(response), (std::pair<std::int64_t, std::string>{-32602, bad_limit}))
        << json::serialize(limit);
  }

  const auto one = page_of({{"limit", 1}});
  EXPECT_EQ(one.accounts.size(), 1U);
  ASSERT_TRUE(one.cursor);
  const auto full = page_of({{"limit", kMaxPageLimit}});
  EXPECT_EQ(full.accounts.size(), kMaxPageLimit);
  ASSERT_TRUE(full.cursor);
  const auto rest = page_of({{"limit", kMaxPageLimit}, {"paginationKey", *full.cursor}});
  ASSERT_EQ(rest.accounts.size(), 1U);
  EXPECT_EQ(rest.cursor, std::nullopt);
  EXPECT_EQ(rest.accounts[0].first, generate_account(config.accounts, kMaxPageLimit).address.to_base58().view());
  const auto unset = page_of({{"limit", nullptr}, {"paginationKey", nullptr}});
  EXPECT_EQ(unset.accounts.size(), kDefaultPageLimit);
  EXPECT_EQ(unset.accounts[0], one.accounts[0]);

  // The second page, asked twice with one cursor, and with another limit.
  const auto second = page_of({{"limit", 3}, {"paginationKey", *one.cursor}});
  EXPECT_EQ(second.accounts.size(), 3U);
  EXPECT_EQ(second.accounts[0].first, generate_account(config.accounts, 1).address.to_base58().view());
  const auto again = page_of({{"limit", 3}, {"paginationKey", *one.cursor}});
  EXPECT_EQ(again.accounts, second.accounts);
  EXPECT_EQ(again.cursor, second.cursor);

  NodeDoubleConfig other = config;
  other.accounts.seed = 2;
  const auto other_node = start(other);
  ASSERT_TRUE(other_node);
  TestClient other_client(other_node->port());
  const auto foreign = read_page(body_of(other_client.post(page_request({{"limit", 1}}))), false);
  ASSERT_TRUE(foreign.cursor);
  std::string changed = *one.cursor;
  changed[5] = changed[5] == 'x' ? 'y' : 'x';
  for (const json::value& cursor : {json::value(*foreign.cursor), json::value(changed), json::value("1"),
                                    json::value("10000"), json::value(""), json::value("not a cursor")}) {
    const auto response = client.post(page_request({{"limit", 5}, {"paginationKey", cursor}}));
    EXPECT_EQ(rpc_error_of(response),
              (std::pair<std::int64_t, std::string>{-32602, "Invalid params: unknown pagination key"}))
        << json::serialize(cursor);
  }
  EXPECT_EQ(rpc_error_of(client.post(page_request({{"paginationKey", 5}}))).first, -32602);
  EXPECT_EQ(rpc_error_of(client.post(page_request({{"changedSinceSlot", -3}}))).first, -32602);
  EXPECT_EQ(rpc_error_of(client.post(page_request({{"withContext", "yes"}}))).first, -32602);
}

// ---- Through the node client ---------------------------------------------------------------------

rpc::RpcProgramAccountsV2Config page_config(std::uint32_t limit, std::optional<std::string> cursor = std::nullopt,
                                            std::optional<std::uint64_t> changed_since = std::nullopt) {
  rpc::RpcProgramAccountsV2Config config;
  config.config.account_config.encoding = rpc::UiAccountEncoding::Base64;
  config.config.with_context = true;
  config.limit = limit;
  config.pagination_key = std::move(cursor);
  config.changed_since_slot = changed_since;
  return config;
}

// The accounts of every page, in order, as the client hands them over.
struct PagedFetch {
  std::vector<std::vector<rpc::KeyedAccount>> pages;
  std::optional<rpc::ClientError> error;

  [[nodiscard]] std::vector<rpc::KeyedAccount> accounts() const {
    std::vector<rpc::KeyedAccount> all;
    for (const auto& page : pages) all.insert(all.end(), page.begin(), page.end());
    return all;
  }
};

PagedFetch fetch_pages(rpc::RpcClient& client, std::uint32_t limit,
                       std::optional<std::uint64_t> changed_since = std::nullopt) {
  PagedFetch fetch;
  std::optional<std::string> cursor;
  do {
    std::vector<rpc::KeyedAccount> accounts;
    const auto page = run_task(client.get_program_accounts_page(kProgram, page_config(limit, cursor, changed_since),
                                                                [&](rpc::KeyedAccount&& keyed) {
                                                                  accounts.push_back(std::move(keyed));
                                                                  return true;
                                                                }));
    if (!page) {
      fetch.error = page.error();
      return fetch;
    }
    EXPECT_EQ(page->slot, 1000U);
    fetch.pages.push_back(std::move(accounts));
    cursor = page->next_pagination_key;
  } while (cursor);
  return fetch;
}

rpc::RpcClient client_of(const NodeDouble& node) { return rpc::RpcClient::create(node.url()).value(); }

// changedSinceSlot brings exactly the accounts written at or after the slot, in order; the
// fetched states agree on which mints that makes, and the expected rows on how many.
TEST(NodeDoublePages, ChangedSinceSlotBringsExactlyTheAccountsWrittenSince) {
  const NodeDoubleConfig config = mixed_accounts(500);
  const auto node = start(config);
  ASSERT_TRUE(node);
  auto client = client_of(*node);
  const auto all = generate_accounts(config.accounts);
  std::map<chain::Pubkey, std::size_t> index_of;
  for (const auto& account : all) index_of[account.address] = account.index;
  const auto rows_path = std::filesystem::temp_directory_path() / ("paged_rows_" + std::to_string(::getpid()));
  // Write slots spread evenly over 1..1000: how many of the 500 accounts each slot brings.
  const struct {
    std::uint64_t since;
    std::size_t fewest;
    std::size_t most;
  } cases[] = {{0, 500, 500}, {1, 500, 500}, {400, 250, 350}, {999, 0, 8}, {1000, 0, 5}, {1001, 0, 0}};
  for (const auto& [since, fewest, most] : cases) {
    SCOPED_TRACE("since slot " + std::to_string(since));
    const auto fetch = fetch_pages(client, 50, since);
    ASSERT_FALSE(fetch.error) << fetch.error->to_string();
    EXPECT_EQ(fetch.pages.size(), 10U);
    const auto fetched = fetch.accounts();

    std::vector<chain::Pubkey> expected;
    std::vector<chain::Pubkey> expected_mints;
    FetchedStates states(config.accounts, {50, 0, since});
    auto writer = ExpectedRowsWriter::create(rows_path, config.accounts, {50, 0, since});
    ASSERT_TRUE(writer);
    for (const auto& account : all) {
      if (account.write_slot >= since) expected.push_back(account.address);
      const auto* state = states.final_state(account);
      if (state != nullptr && state->kind == AccountKind::Mint) expected_mints.push_back(state->address);
      ASSERT_TRUE(writer->add(account));
    }
    ASSERT_TRUE(writer->close());
    std::vector<chain::Pubkey> got;
    std::vector<chain::Pubkey> got_mints;
    for (const auto& [address, account] : fetched) {
      got.push_back(address);
      const auto& generated = all.at(index_of.at(address));
      EXPECT_EQ(account.data, generated.data) << generated.index;
      if (generated.kind == AccountKind::Mint) got_mints.push_back(address);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got_mints, expected_mints);
    EXPECT_EQ(states.stats().mints, expected_mints.size());
    EXPECT_EQ(writer->rows(), expected_mints.size());
    EXPECT_GE(got.size(), fewest);
    EXPECT_LE(got.size(), most);
  }
  std::filesystem::remove(rows_path);
}

// A node without the paged method, in both ways providers have, is told apart by the client; the
// single call still works there.
TEST(NodeDoublePages, ANodeWithoutThePagedMethodIsToldApart) {
  struct Case {
    PagedMethod paged;
    std::string display;
  };
  const Case cases[] = {
      {PagedMethod::MethodNotFound, "RPC response error -32601: Method not found"},
      {PagedMethod::Http400, "HTTP status client error (400) for url"},
      {PagedMethod::Http501, "HTTP status server error (501) for url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.paged));
    NodeDoubleConfig config = mixed_accounts(30);
    config.paged = c.paged;
    const auto node = start(config);
    ASSERT_TRUE(node);
    auto client = client_of(*node);
    const auto page =
        run_task(client.get_program_accounts_page(kProgram, page_config(10), [](rpc::KeyedAccount&&) { return true; }));
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(rpc::is_method_not_found(page.error())) << page.error().to_string();
    EXPECT_FALSE(rpc::is_transient(page.error()));
    EXPECT_EQ(page.error().to_string().rfind(c.display, 0), 0U) << page.error().to_string();
    std::size_t accounts = 0;
    const auto single = run_task(client.get_program_accounts_streaming(kProgram, {}, [&](rpc::KeyedAccount&&) {
      ++accounts;
      return true;
    }));
    ASSERT_TRUE(single.has_value()) << single.error().to_string();
    EXPECT_EQ(accounts, 30U);
  }
}

// With repeats on, every second page opens with the account the page before it ended with, in a
// later state; keeping the later state of each address gives the double's fetched states.
TEST(NodeDoublePages, ARepeatedAddressComesBackInItsLaterState) {
  NodeDoubleConfig config = mixed_accounts(55);
  config.repeat_every_pages = 2;
  const auto node = start(config);
  ASSERT_TRUE(node);
  auto client = client_of(*node);
  const auto fetch = fetch_pages(client, 10);
  ASSERT_FALSE(fetch.error) << fetch.error->to_string();
  ASSERT_EQ(fetch.pages.size(), 6U);  // 10, 10, 1 + 9, 10, 1 + 9, 7
  std::size_t repeats = 0;
  for (std::size_t k = 1; k < fetch.pages.size(); ++k) {
    const auto& before = fetch.pages[k - 1].back();
    const auto& first = fetch.pages[k].front();
    if (k % 2 == 0) {
      ++repeats;
      EXPECT_EQ(first.first, before.first) << "page " << k;
      EXPECT_NE(first.second.data, before.second.data) << "page " << k;
    } else {
      EXPECT_NE(first.first, before.first) << "page " << k;
    }
  }
  EXPECT_EQ(repeats, 2U);

  std::map<chain::Pubkey, std::vector<std::uint8_t>> last_state;
  for (auto& [address, account] : fetch.accounts()) last_state[address] = account.data;
  EXPECT_EQ(last_state.size(), 55U);
  FetchedStates states(config.accounts, {10, 2, 0});
  std::uint64_t later_states = 0;
  for (const auto& account : generate_accounts(config.accounts)) {
    const auto* state = states.final_state(account);
    ASSERT_NE(state, nullptr);
    if (state->state == AccountState::Later) ++later_states;
    EXPECT_EQ(last_state[state->address], state->data) << account.index;
  }
  EXPECT_EQ(later_states, 2U);
}

// Walks that never end, as some nodes lead them: after a first page as usual, empty pages whose
// cursors go round a cycle of 2 or 3, or are new on every page, for ever.
TEST(NodeDoublePages, DetoursLeadAWalkRoundACycleOrOnForEver) {
  struct Case {
    const char* name;
    std::uint32_t cycle;
    bool endless;
  };
  for (const auto& c : {Case{"a cycle of 2", 2, false}, Case{"a cycle of 3", 3, false}, Case{"endless", 0, true}}) {
    SCOPED_TRACE(c.name);
    NodeDoubleConfig config = mixed_accounts(50);
    config.cursor_cycle = c.cycle;
    config.endless_empty_pages = c.endless;
    const auto node = start(config);
    ASSERT_TRUE(node);
    auto client = client_of(*node);
    std::vector<std::string> cursors;
    std::optional<std::string> cursor;
    std::vector<std::size_t> sizes;
    for (int k = 0; k < 12; ++k) {
      std::size_t accounts = 0;
      const auto page =
          run_task(client.get_program_accounts_page(kProgram, page_config(10, cursor), [&](rpc::KeyedAccount&&) {
            ++accounts;
            return true;
          }));
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      ASSERT_TRUE(page->next_pagination_key) << "page " << k;
      sizes.push_back(accounts);
      cursor = page->next_pagination_key;
      cursors.push_back(*cursor);
    }
    EXPECT_EQ(sizes.front(), 10U);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0U), 11);
    const std::set<std::string> distinct(cursors.begin(), cursors.end());
    if (c.endless) {
      EXPECT_EQ(distinct.size(), cursors.size());
    } else {
      EXPECT_EQ(distinct.size(), c.cycle);
      for (std::size_t k = 0; k + c.cycle < cursors.size(); ++k) {
        EXPECT_EQ(cursors[k], cursors[k + c.cycle]) << k;
        EXPECT_NE(cursors[k], cursors[k + 1]) << k;
      }
    }
  }
}

// Each refusal reads as the class it stands for, on the single call or on pages, while the other
// method is served; the refusals of filters leave a query without filters alone.
TEST(NodeDoublePages, RefusalsReadAsTheirClass) {
  using rpc::Refusal;
  struct Case {
    NodeRefusal refusal;
    Refusal read_as;
    bool needs_filters = false;
  };
  const Case cases[] = {
      {NodeRefusal::TooManyAccounts, Refusal::TooLarge},    {NodeRefusal::ExcludedFromIndexes, Refusal::TooLarge},
      {NodeRefusal::PayloadTooLarge, Refusal::TooLarge},    {NodeRefusal::Forbidden, Refusal::Forbidden, true},
      {NodeRefusal::FilterRule, Refusal::FilterRule, true}, {NodeRefusal::Deprioritized, Refusal::Deprioritized},
  };
  const auto none = [](rpc::KeyedAccount&&) { return true; };
  rpc::RpcProgramAccountsConfig filtered;
  filtered.filters = std::vector<rpc::RpcFilterType>{
      rpc::Memcmp{kAccountTypeOffset, {rpc::MemcmpEncodedBytes::Kind::Base58, "2", {}}}};
  for (const auto& c : cases) {
    for (const bool pages : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", to_string(c.refusal), pages ? "pages" : "the single call"));
      NodeDoubleConfig config = mixed_accounts(30);
      (pages ? config.refuse_pages : config.refuse_single_call) = c.refusal;
      const auto node = start(config);
      ASSERT_TRUE(node);
      auto client = client_of(*node);
      const auto ask = [&](bool with_filters, bool paged) -> std::optional<rpc::ClientError> {
        auto query = with_filters ? filtered : rpc::RpcProgramAccountsConfig{};
        if (paged) {
          auto page_query = page_config(10);
          page_query.config.filters = query.filters;
          const auto page = run_task(client.get_program_accounts_page(kProgram, page_query, none));
          return page ? std::nullopt : std::optional(page.error());
        }
        const auto single = run_task(client.get_program_accounts_streaming(kProgram, query, none));
        return single ? std::nullopt : std::optional(single.error());
      };
      const auto refused = ask(true, pages);
      ASSERT_TRUE(refused);
      EXPECT_EQ(rpc::refusal_of(*refused), c.read_as) << refused->to_string();
      EXPECT_FALSE(rpc::is_transient(*refused)) << refused->to_string();
      EXPECT_FALSE(rpc::is_method_not_found(*refused)) << refused->to_string();
      EXPECT_EQ(ask(false, pages).has_value(), !c.needs_filters);
      EXPECT_FALSE(ask(true, !pages).has_value());
    }
  }
}

// A chain that moves as its pages are asked: every page after the first at a later slot, accounts
// written and created on pages already passed. A walk that reads each page once leaves the chain
// as it started, and so does the single call; asking again for what was written since the first
// page's slot brings every change, and the later state of each address then gives the chain as it
// stands.
TEST(NodeDoublePages, AMovingChainIsMissedByAWalkAndFoundByAskingWhatChangedSince) {
  NodeDoubleConfig config = mixed_accounts(400);
  config.motion = {
      .moving_pages = 8, .writes_per_page = 3, .creates_per_page = 2, .unborn_share = 0.1, .slots_per_page = 5};
  const auto node = start(config);
  ASSERT_TRUE(node);
  auto client = client_of(*node);
  using States = std::map<chain::Pubkey, std::vector<std::uint8_t>>;
  const auto walk = [&](std::optional<std::uint64_t> since, States& into, std::vector<std::uint64_t>& slots) {
    std::optional<std::string> cursor;
    do {
      const auto page = run_task(
          client.get_program_accounts_page(kProgram, page_config(25, cursor, since), [&](rpc::KeyedAccount&& keyed) {
            into[keyed.first] = keyed.second.data;
            return true;
          }));
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      slots.push_back(page->slot.value_or(0));
      cursor = page->next_pagination_key;
    } while (cursor);
  };
  const auto states_of = [](const ChainState& chain, ChainView view) {
    States states;
    for_each_account(chain, view, [&](const GeneratedAccount& account) { states[account.address] = account.data; });
    return states;
  };

  States walked;
  std::vector<std::uint64_t> walk_slots;
  walk(std::nullopt, walked, walk_slots);
  ASSERT_EQ(walk_slots.size(), 16U);
  for (std::size_t k = 0; k < walk_slots.size(); ++k) EXPECT_EQ(walk_slots[k], 1000 + 5 * k) << k;
  const auto record = node->chain();
  ASSERT_TRUE(record.state);
  const auto started = states_of(*record.state, ChainView::AsItStarted);
  const auto stands = states_of(*record.state, ChainView::AsItStands);
  EXPECT_EQ(walked, started);
  // Each change came at a page after the first, before the place it began at, at its slot.
  std::size_t created = 0;
  for (const auto& change : record.state->changes()) {
    const auto at = std::find_if(record.pages.begin(), record.pages.end(),
                                 [&](const ServedPage& page) { return page.slot == change.slot; });
    ASSERT_NE(at, record.pages.end());
    EXPECT_GT(at - record.pages.begin(), 0);
    EXPECT_LE(at - record.pages.begin(), 8);
    EXPECT_LT(change.index, at->begin);
    created += change.created;
  }
  EXPECT_EQ(record.state->changes().size(), 8U * 5U);
  EXPECT_EQ(stands.size(), started.size() + created);
  std::size_t differ = 0;
  for (const auto& [address, data] : stands) differ += !started.contains(address) || started.at(address) != data;
  EXPECT_EQ(differ, 8U * 5U);

  std::size_t single = 0;
  const auto single_call = run_task(client.get_program_accounts_streaming(kProgram, {}, [&](rpc::KeyedAccount&& keyed) {
    ++single;
    EXPECT_EQ(started.at(keyed.first), keyed.second.data);
    return true;
  }));
  ASSERT_TRUE(single_call.has_value());
  EXPECT_EQ(single, started.size());

  States swept = walked;
  std::vector<std::uint64_t> sweep_slots;
  walk(walk_slots.front(), swept, sweep_slots);
  EXPECT_EQ(sweep_slots.front(), walk_slots.back() + 5);
  EXPECT_EQ(swept, stands);

  // A new walk meets the chain as it started, and the same motion.
  States again;
  std::vector<std::uint64_t> again_slots;
  walk(std::nullopt, again, again_slots);
  EXPECT_EQ(again, started);
  EXPECT_EQ(again_slots, walk_slots);
  EXPECT_EQ(node->chain().state->changes(), record.state->changes());
}

// A reset answers nothing: the connection ends with a reset once the request is read. In a script
// it stands for one attempt like any reply: two resets, then the page.
TEST(NodeDoublePages, ResetsEndTheConnectionWithoutAnAnswer) {
  NodeDoubleConfig config = mixed_accounts(20);
  config.script = {Reply::reset()};
  const auto raw_node = start(config);
  ASSERT_TRUE(raw_node);
  TestClient raw(raw_node->port());
  raw.send(page_request({{"limit", 5}}));
  const auto [received, ended] = raw.read_to_end();
  EXPECT_EQ(received, "");
  EXPECT_EQ(ended, boost::asio::error::connection_reset) << ended.message();
  EXPECT_EQ(raw_node->traffic().requests, 1U);

  config.script = {Reply::reset(), Reply::reset().delayed(std::chrono::milliseconds(20))};
  const auto node = start(config);
  ASSERT_TRUE(node);
  auto client = client_of(*node);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const auto page =
        run_task(client.get_program_accounts_page(kProgram, page_config(5), [](rpc::KeyedAccount&&) { return true; }));
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(rpc::is_transient(page.error())) << page.error().to_string();
    EXPECT_EQ(page.error().kind().http_failure(), rpc::HttpFailure::Connection) << page.error().to_string();
  }
  std::size_t accounts = 0;
  const auto page = run_task(client.get_program_accounts_page(kProgram, page_config(5), [&](rpc::KeyedAccount&&) {
    ++accounts;
    return true;
  }));
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(accounts, 5U);
  EXPECT_EQ(node->request_count(), 3U);
}

// Scripted replies go to the Nth request whatever its method: a 503 with Retry-After to a page, a
// cut-off generated reply to the single call, then a cut-off page, then the page.
TEST(NodeDoublePages, ScriptedRepliesPlayForPagesToo) {
  NodeDoubleConfig config = mixed_accounts(40);
  config.script = {Reply::fixed(503, "busy").with_header("Retry-After", "1"), Reply::generated().cut_off_after(300),
                   Reply::generated().cut_off_after(300)};
  const auto node = start(config);
  ASSERT_TRUE(node);
  auto client = client_of(*node);
  const auto none = [](rpc::KeyedAccount&&) { return true; };

  const auto busy = run_task(client.get_program_accounts_page(kProgram, page_config(10), none));
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(rpc::is_transient(busy.error()));
  EXPECT_EQ(rpc::requested_pause(busy.error()), std::chrono::seconds(1));
  const auto cut_single = run_task(client.get_program_accounts_streaming(kProgram, {}, none));
  ASSERT_FALSE(cut_single.has_value());
  EXPECT_TRUE(rpc::is_transient(cut_single.error())) << cut_single.error().to_string();
  const auto cut_page = run_task(client.get_program_accounts_page(kProgram, page_config(10), none));
  ASSERT_FALSE(cut_page.has_value());
  EXPECT_EQ(cut_page.error().kind().http_failure(), rpc::HttpFailure::CutShort) << cut_page.error().to_string();
  EXPECT_TRUE(rpc::is_transient(cut_page.error()));
  const auto page = run_task(client.get_program_accounts_page(kProgram, page_config(10), none));
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_TRUE(page->next_pagination_key);
  EXPECT_EQ(node->request_count(), 4U);
}

// A long run through the client: 30,000 accounts (far past the double's 4 MiB cache) in pages of 1,000 are the single
// call's accounts, in its order, byte for byte.
TEST(NodeDoublePages, ALongPagedRunMatchesTheSingleCall) {
  NodeDoubleConfig config = mixed_accounts(30'000);
  config.cache_bytes = std::size_t{4} << 20;  // most of the single call is generated as it is sent
  const auto node = start(config);
  ASSERT_TRUE(node);
  auto client = client_of(*node);

  std::vector<std::pair<chain::Pubkey, std::size_t>> single;
  single.reserve(30'000);
  const auto hash_of = [](const std::vector<std::uint8_t>& data) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  };
  const auto done = run_task(client.get_program_accounts_streaming(kProgram, {}, [&](rpc::KeyedAccount&& keyed) {
    single.emplace_back(keyed.first, hash_of(keyed.second.data));
    return true;
  }));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  ASSERT_EQ(single.size(), 30'000U);

  std::vector<std::pair<chain::Pubkey, std::size_t>> paged;
  paged.reserve(30'000);
  std::optional<std::string> cursor;
  std::size_t pages = 0;
  do {
    const auto page =
        run_task(client.get_program_accounts_page(kProgram, page_config(1000, cursor), [&](rpc::KeyedAccount&& keyed) {
          paged.emplace_back(keyed.first, hash_of(keyed.second.data));
          return true;
        }));
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    cursor = page->next_pagination_key;
    ++pages;
    ASSERT_EQ(paged.size(), pages * 1000);
  } while (cursor);
  EXPECT_EQ(pages, 30U);
  EXPECT_TRUE(paged == single);
}

}  // namespace
}  // namespace ds::tools
