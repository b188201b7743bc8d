// The node client and its program-accounts query, against the node double.
#include "rpc/rpc_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "node_double/node_double.hpp"
#include "rpc/errors/failure_class.hpp"
#include "support/run_task.hpp"

namespace ds::rpc {
namespace {
namespace asio = boost::asio;
using ::testing::HasSubstr;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

using ds::testing::run_task;

// The text has to decode, because the result is dereferenced at once. The same address is spelled
// out in the expected request bodies and in the account JSON, so a change here has to be made
// there too.
const chain::Pubkey kProgram = *chain::Pubkey::from_str("Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf");

// Sets three fields and leaves the rest unset, which the request body shows as null. A `min_slot`
// of 0 still counts as set: it is sent as "minContextSlot":0, not as null.
RpcProgramAccountsConfig backfill_config(std::uint64_t min_slot) {
  RpcProgramAccountsConfig config;
  config.account_config.encoding = UiAccountEncoding::Base64;
  config.account_config.commitment = CommitmentConfig::confirmed();
  config.account_config.min_context_slot = min_slot;
  return config;
}

// No request is made here: the parameters are built and serialized locally, so the address needs
// no listener behind it.
TEST(RpcClientTest, DefaultCommitmentFillsAnUnsetOne) {
  RpcClient client = RpcClient::create("http://127.0.0.1:1").value();
  // The whole text is compared, so the order of the members and the explicit nulls are part of
  // what is expected. Of the unset fields only the commitment gets a value, "finalized".
  EXPECT_EQ(
      boost::json::serialize(client.program_accounts_params(kProgram, RpcProgramAccountsConfig{})),
      R"(["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,"encoding":null,"dataSlice":null,"commitment":"finalized","minContextSlot":null,"withContext":null,"sortResults":null}])");
  // A commitment the caller sets must survive the filling-in of the default.
  auto explicit_commitment = RpcProgramAccountsConfig{};
  explicit_commitment.account_config.commitment = CommitmentConfig::processed();
  EXPECT_THAT(boost::json::serialize(client.program_accounts_params(kProgram, explicit_commitment)),
              HasSubstr(R"("commitment":"processed")"));
}

TEST(RpcClientTest, BackfillQueryBodyAndBothReplyForms) {
  for (auto form : {tools::ReplyForm::Context, tools::ReplyForm::Bare}) {
    NodeDoubleConfig config;
    config.accounts.accounts = 5;
    config.accounts.non_mint_share = 0.4;
    config.form = form;
    const auto expected = tools::generate_accounts(config.accounts);
    auto node = NodeDouble::start(std::move(config));
    ASSERT_TRUE(node.has_value());
    RpcClient client = RpcClient::create((*node)->url()).value();
    const auto accounts = run_task(client.get_program_accounts_with_config(kProgram, backfill_config(0)));
    ASSERT_TRUE(accounts.has_value()) << accounts.error().to_string();
    EXPECT_EQ(
        (*node)->requests().at(0).body,
        R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":0,"withContext":null,"sortResults":null}]})");
    ASSERT_EQ(accounts->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*accounts)[i].first, expected[i].address);
      EXPECT_EQ((*accounts)[i].second.data, expected[i].data);
      EXPECT_EQ((*accounts)[i].second.owner, kProgram);
    }

    // The streaming form hands over the same accounts, in the same order, as they are read.
    std::vector<KeyedAccount> streamed;
    const auto done =
        run_task(client.get_program_accounts_streaming(kProgram, backfill_config(0), [&](KeyedAccount&& keyed) {
          streamed.push_back(std::move(keyed));
          return true;
        }));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(streamed, *accounts);
  }
}

TEST(RpcClientTest, QueryFailures) {
  const std::string account =
      R"({"lamports":1,"data":["AQID","base64"],"owner":"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf","executable":false,"rentEpoch":0})";
  const std::string good_key = "11111111111111111111111111111111";
  using Tag = ErrorKind::Tag;
  struct Case {
    const char* name;
    std::string result;
    std::string display;
    Tag tag;  // a shape the reader refuses is a JSON error; an account that does not decode, a parse error
  };
  const Case cases[] = {
      {"null result", "null", "data did not match any variant of untagged enum OptionalContext", Tag::JsonDecode},
      {"bad api version", R"({"context":{"slot":5,"apiVersion":"2.1"},"value":[]})",
       "data did not match any variant of untagged enum OptionalContext", Tag::JsonDecode},
      {"object without context", R"({"value":[]})", "data did not match any variant of untagged enum OptionalContext",
       Tag::JsonDecode},
      {"31-byte pubkey",
       R"([{"pubkey":")" + good_key + R"(","account":)" + account + R"(},{"pubkey":")" + std::string(31, '1') +
           R"(","account":)" + account + "}]",
       "parse error: expected Pubkey", Tag::RpcError},
      {"account that does not decode",
       R"([{"pubkey":")" + good_key + R"(","account":{"lamports":1,"data":["AQI","base64"],"owner":")" + good_key +
           R"(","executable":false,"rentEpoch":0}}])",
       "parse error: expected Account from rpc", Tag::RpcError},
  };
  for (const auto& c : cases) {
    NodeDoubleConfig config;
    config.reply = Reply::fixed(200, R"({"jsonrpc":"2.0","result":)" + c.result + R"(,"id":0})");
    auto node = NodeDouble::start(std::move(config));
    ASSERT_TRUE(node.has_value());
    RpcClient client = RpcClient::create((*node)->url()).value();
    const auto accounts = run_task(client.get_program_accounts_with_config(kProgram, backfill_config(0)));
    ASSERT_FALSE(accounts.has_value()) << c.name;
    EXPECT_EQ(accounts.error().to_string(), c.display) << c.name;
    EXPECT_EQ(accounts.error().kind().tag(), c.tag) << c.name;
    EXPECT_EQ(accounts.error().request(), RpcRequest(RpcMethod::GetProgramAccounts)) << c.name;
    const auto streamed = run_task(
        client.get_program_accounts_streaming(kProgram, backfill_config(0), [](KeyedAccount&&) { return true; }));
    ASSERT_FALSE(streamed.has_value()) << c.name;
    EXPECT_EQ(streamed.error().to_string(), c.display) << c.name;
    EXPECT_EQ(streamed.error().kind().tag(), c.tag) << c.name;
    EXPECT_EQ(streamed.error().request(), RpcRequest(RpcMethod::GetProgramAccounts)) << c.name;
  }
}

TEST(RpcClientTest, StreamedContextListEndsAndFailsLikeTheRestOfTheReply) {
  // Inside the "value" list of a context-form result the events skip the readers above the list;
  // what follows the list, and a list that fails part-way, must be read as in any other reply.
  const std::string key = "11111111111111111111111111111111";
  const std::string account =
      R"({"lamports":1,"data":["AQID","base64"],"owner":")" + key + R"(","executable":false,"rentEpoch":0})";
  const std::string good_list = R"([{"pubkey":")" + key + R"(","account":)" + account + R"(},{"pubkey":")" + key +
                                R"(","account":)" + account + "}]";
  const std::string bad_list = R"([{"pubkey":")" + key + R"(","account":{"lamports":"1","data":[[1,{"x":2}]]}}])";
  struct Case {
    const char* name;
    std::string body;
    std::size_t streamed;  // accounts handed over
    const char* error;     // part of the error's text; empty when the call succeeds
  };
  const Case cases[] = {
      {"members after the list and after the result",
       R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":)" + good_list +
           R"(,"more":{"a":[1,{"b":2}]}},"extra":[[]],"id":0})",
       2, ""},
      {"list whose second account has a wrong type",
       R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":[)" + good_list.substr(1, good_list.size() - 2) +
           "," + bad_list.substr(1) + R"(},"id":0})",
       2, "data did not match any variant of untagged enum OptionalContext"},
      {"an error member after a failed list wins",
       R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":)" + bad_list +
           R"(},"error":{"code":-32005,"message":"Node is behind"},"id":0})",
       0, "RPC response error -32005: Node is behind"},
      {"a syntax error after a failed list wins",
       R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":)" + bad_list + R"(},"id":0,})", 0,
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    NodeDoubleConfig config;
    config.reply = Reply::fixed(200, c.body);
    auto node = NodeDouble::start(std::move(config));
    ASSERT_TRUE(node.has_value());
    RpcClient client = RpcClient::create((*node)->url()).value();
    std::size_t streamed = 0;
    const auto done = run_task(client.get_program_accounts_streaming(kProgram, backfill_config(0), [&](KeyedAccount&&) {
      ++streamed;
      return true;
    }));
    EXPECT_EQ(streamed, c.streamed) << c.name;
    if (*c.error == '\0') {
      EXPECT_TRUE(done.has_value()) << c.name << ": " << done.error().to_string();
    } else {
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_THAT(done.error().to_string(), HasSubstr(c.error)) << c.name;
    }
  }
}

// An empty list is a success with no accounts, in the bare form and in the context form alike. The
// second reply also shows that a three-part version is accepted.
TEST(RpcClientTest, EmptyListAndContextWithApiVersion) {
  for (const char* result : {"[]", R"({"context":{"slot":5,"apiVersion":"2.1.6"},"value":[]})"}) {
    NodeDoubleConfig config;
    config.reply = Reply::fixed(200, std::string(R"({"jsonrpc":"2.0","result":)") + result + R"(,"id":0})");
    auto node = NodeDouble::start(std::move(config));
    ASSERT_TRUE(node.has_value());
    RpcClient client = RpcClient::create((*node)->url()).value();
    const auto accounts = run_task(client.get_program_accounts_with_config(kProgram, backfill_config(0)));
    ASSERT_TRUE(accounts.has_value()) << result;
    EXPECT_TRUE(accounts->empty());
  }
}

// Relies on nothing listening on port 1 of the local machine, so both calls fail before there is a
// reply to read.
TEST(RpcClientTest, TransportErrorsNameTheRequest) {
  RpcClient client = RpcClient::create("http://127.0.0.1:1").value();
  const auto accounts = run_task(client.get_program_accounts_with_config(kProgram, backfill_config(0)));
  ASSERT_FALSE(accounts.has_value());
  EXPECT_EQ(accounts.error().request(), RpcRequest(RpcMethod::GetProgramAccounts));
  // A plain call reports its own method, so the name in the error follows the call and is not
  // fixed to the accounts query. Null is a permitted value for the parameters.
  const auto sent = run_task(client.send(RpcMethod::GetSlot, nullptr));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().request(), RpcRequest(RpcMethod::GetSlot));
}

// An object is neither an array nor null, so the process must abort instead of returning an error.
// The client is created inside the statement and so lives in the process that dies. The expected
// text is a regular expression, hence the escaped parentheses and bars.
TEST(RpcClientDeathTest, ParamsMustBeAnArrayOrNull) {
  EXPECT_DEATH(
      {
        RpcClient client = RpcClient::create("http://127.0.0.1:1").value();
        (void)run_task(client.send(RpcMethod::GetSlot, boost::json::object{}));
      },
      "assertion failed: params.is_array\\(\\) \\|\\| params.is_null\\(\\)");
}

// ---- Pages of a paged query ----------------------------------------------------------------------

const std::string kKey = "11111111111111111111111111111111";
// An account that decodes: its data is the bytes 1, 2, 3, which the page test checks, and its
// owner is the text of `kProgram`.
const std::string kAccountJson =
    R"({"lamports":1,"data":["AQID","base64"],"owner":"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf","executable":false,"rentEpoch":0})";

// The reply id stays 0 whatever the request's id is. The cursor test sends ids 0, 1 and 2 against
// such replies and expects all three calls to succeed.
std::string page_reply(const std::string& page_result) {
  return R"({"jsonrpc":"2.0","result":)" + page_result + R"(,"id":0})";
}

// A page of `accounts` copies of one account with `cursor` (JSON), in the context form at `slot`.
std::string context_page(std::size_t accounts, const std::string& cursor, std::uint64_t slot = 42) {
  // The closing bracket comes with the returned text, so zero accounts still gives a valid
  // "accounts":[].
  std::string list = "[";
  for (std::size_t i = 0; i < accounts; ++i) {
    // The comma goes in front of every account but the first, which leaves none trailing.
    list += (i ? "," : "") + std::string(R"({"pubkey":")") + kKey + R"(","account":)" + kAccountJson + "}";
  }
  // `cursor` is inserted as it stands, so a caller writes a string with its quotes, as in "k", and
  // a last page as null.
  return R"({"context":{"slot":)" + std::to_string(slot) + R"(,"apiVersion":"2.1.6"},"value":{"accounts":)" + list +
         R"(],"paginationKey":)" + cursor + "}}";
}

// An absent `cursor` or `changed_since` is left out of the request body altogether, unlike the
// other unset fields, which are sent as null. `with_context` asks for the form that carries the
// slot.
RpcProgramAccountsV2Config page_config(std::uint32_t limit, std::optional<std::string> cursor = std::nullopt,
                                       std::optional<std::uint64_t> changed_since = std::nullopt) {
  RpcProgramAccountsV2Config config;
  config.config.account_config.encoding = UiAccountEncoding::Base64;
  config.config.account_config.commitment = CommitmentConfig::confirmed();
  config.config.with_context = true;
  config.limit = limit;
  config.pagination_key = std::move(cursor);
  config.changed_since_slot = changed_since;
  return config;
}

// The script gives one reply per request, in order; with an empty script `reply` answers. Its
// default is a 500, so a test that wants a page from it has to pass one. The caller holds the node
// and must keep it alive while the client talks to it.
std::unique_ptr<NodeDouble> start_node(std::vector<Reply> script, Reply reply = Reply::fixed(500, "")) {
  NodeDoubleConfig config;
  config.script = std::move(script);
  config.reply = std::move(reply);
  auto node = NodeDouble::start(std::move(config));
  // ASSERT works only in functions that return void, so this helper has to use EXPECT.
  EXPECT_TRUE(node.has_value());
  return std::move(*node);
}

TEST(RpcClientPageTest, RequestBodiesFollowTheCursor) {
  auto node = start_node({Reply::fixed(200, page_reply(context_page(2, R"("c2xvdDo0Mg==")", 42))),
                          Reply::fixed(200, page_reply(context_page(0, R"("next")", 43))),
                          Reply::fixed(200, page_reply(context_page(1, "null", 44)))});
  RpcClient client = RpcClient::create(node->url()).value();
  std::size_t handed = 0;
  const auto count = [&](KeyedAccount&& keyed) {
    EXPECT_EQ(keyed.second.data, (std::vector<std::uint8_t>{1, 2, 3}));
    ++handed;
    return true;
  };

  const auto first = run_task(client.get_program_accounts_page(kProgram, page_config(10'000), count));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(handed, 2u);
  EXPECT_EQ(first->slot, 42u);
  EXPECT_EQ(first->next_pagination_key, "c2xvdDo0Mg==");

  // A page the node's filters emptied still has a next one.
  const auto second =
      run_task(client.get_program_accounts_page(kProgram, page_config(7, first->next_pagination_key, 1234), count));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(handed, 2u);
  EXPECT_EQ(second->slot, 43u);
  EXPECT_EQ(second->next_pagination_key, "next");

  const auto last =
      run_task(client.get_program_accounts_page(kProgram, page_config(1, second->next_pagination_key, 0), count));
  ASSERT_TRUE(last.has_value()) << last.error().to_string();
  EXPECT_EQ(handed, 3u);
  EXPECT_EQ(last->next_pagination_key, std::nullopt);

  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(
      requests[0].body,
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccountsV2","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":null,"withContext":true,"sortResults":null,"limit":10000}]})");
  EXPECT_EQ(
      requests[1].body,
      R"({"jsonrpc":"2.0","id":1,"method":"getProgramAccountsV2","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":null,"withContext":true,"sortResults":null,"limit":7,"paginationKey":"c2xvdDo0Mg==","changedSinceSlot":1234}]})");
  EXPECT_EQ(
      requests[2].body,
      R"({"jsonrpc":"2.0","id":2,"method":"getProgramAccountsV2","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,"encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":null,"withContext":true,"sortResults":null,"limit":1,"paginationKey":"next","changedSinceSlot":0}]})");
}

TEST(RpcClientPageTest, PlainPagesHaveNoSlotAndTheDefaultCommitmentFillsIn) {
  auto node = start_node({Reply::fixed(200, page_reply(R"({"paginationKey":"k","accounts":[]})"))});
  RpcClient client = RpcClient::create(node->url()).value();
  RpcProgramAccountsV2Config config;
  const auto page = run_task(client.get_program_accounts_page(kProgram, config, [](KeyedAccount&&) { return true; }));
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->slot, std::nullopt);
  EXPECT_EQ(page->next_pagination_key, "k");
  EXPECT_THAT(node->requests().at(0).body, HasSubstr(R"("commitment":"finalized")"));
  EXPECT_THAT(node->requests().at(0).body, HasSubstr(R"("limit":1000})"));
}

TEST(RpcClientPageTest, PageSizesOutsideTheRangeAreNotSent) {
  auto node = start_node({}, Reply::fixed(200, page_reply(R"({"paginationKey":null,"accounts":[]})")));
  RpcClient client = RpcClient::create(node->url()).value();
  for (const std::uint32_t limit : {0u, 10'001u, 4'294'967'295u}) {
    const auto page =
        run_task(client.get_program_accounts_page(kProgram, page_config(limit), [](KeyedAccount&&) { return true; }));
    ASSERT_FALSE(page.has_value()) << limit;
    EXPECT_EQ(page.error().to_string(), "Custom: page size " + std::to_string(limit) + " is not between 1 and 10000");
    EXPECT_EQ(page.error().request(), RpcRequest(RpcMethod::GetProgramAccountsV2));
  }
  EXPECT_EQ(node->request_count(), 0u);
  for (const std::uint32_t limit : {1u, 10'000u}) {
    EXPECT_TRUE(
        run_task(client.get_program_accounts_page(kProgram, page_config(limit), [](KeyedAccount&&) { return true; }))
            .has_value())
        << limit;
  }
}

TEST(RpcClientPageTest, PagesThatDoNotRead) {
  using Tag = ErrorKind::Tag;
  struct Case {
    const char* name;
    std::string result;
    std::string display;
    Tag tag;
    std::size_t handed;
  };
  const std::string bad_key = R"({"pubkey":")" + std::string(31, '1') + R"(","account":)" + kAccountJson + "}";
  const std::string good = R"({"pubkey":")" + kKey + R"(","account":)" + kAccountJson + "}";
  const Case cases[] = {
      {"no cursor", R"({"accounts":[]})", "missing field `paginationKey`", Tag::JsonDecode, 0},
      {"a numeric cursor", R"({"accounts":[],"paginationKey":7})",
       "invalid type: integer `7`, expected a pagination key (string or null)", Tag::JsonDecode, 0},
      {"a cursor too long", R"({"accounts":[],"paginationKey":")" + std::string(1025, 'k') + R"("})",
       "a pagination key longer than 1 KiB", Tag::JsonDecode, 0},
      {"the list of getProgramAccounts", "[]", "invalid type: sequence, expected a page of program accounts",
       Tag::JsonDecode, 0},
      {"an address that does not decode, after one that does",
       R"({"context":{"slot":1},"value":{"accounts":[)" + good + "," + bad_key + R"(],"paginationKey":null}})",
       "parse error: expected Pubkey", Tag::RpcError, 1},
  };
  for (const auto& c : cases) {
    auto node = start_node({Reply::fixed(200, page_reply(c.result))});
    RpcClient client = RpcClient::create(node->url()).value();
    std::size_t handed = 0;
    const auto page = run_task(client.get_program_accounts_page(kProgram, page_config(5), [&](KeyedAccount&&) {
      ++handed;
      return true;
    }));
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_EQ(page.error().to_string(), c.display) << c.name;
    EXPECT_EQ(page.error().kind().tag(), c.tag) << c.name;
    EXPECT_EQ(page.error().request(), RpcRequest(RpcMethod::GetProgramAccountsV2)) << c.name;
    EXPECT_EQ(handed, c.handed) << c.name;
    EXPECT_FALSE(is_transient(page.error())) << c.name;
    EXPECT_FALSE(is_method_not_found(page.error())) << c.name;
  }
}

TEST(RpcClientPageTest, ANodeWithoutTheMethodIsToldApart) {
  const std::string not_found = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":0})";
  struct Case {
    const char* name;
    Reply reply;
    bool not_found;
    std::string display;
  };
  const Case cases[] = {
      {"JSON-RPC error", Reply::fixed(200, not_found), true, "RPC response error -32601: Method not found; "},
      {"404 with the error object", Reply::fixed(404, not_found), true, "HTTP status client error (404) for url"},
      {"400 in words", Reply::fixed(400, "Method getProgramAccountsV2 is not supported"), true,
       "HTTP status client error (400) for url"},
      {"501 in words, gzip-free plain text", Reply::fixed(501, "unsupported method"), true,
       "HTTP status server error (501) for url"},
      {"another error object", Reply::fixed(200, R"({"error":{"code":-32602,"message":"Invalid params"},"id":0})"),
       false, "RPC response error -32602: Invalid params; "},
      {"404 of a wrong path", Reply::fixed(404, "Not Found"), false, "HTTP status client error (404) for url"},
      {"503 about the method", Reply::fixed(503, "method temporarily not available"), false,
       "HTTP status server error (503) for url"},
  };
  for (const auto& c : cases) {
    auto node = start_node({c.reply});
    RpcClient client = RpcClient::create(node->url()).value();
    const auto page =
        run_task(client.get_program_accounts_page(kProgram, page_config(5), [](KeyedAccount&&) { return true; }));
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_EQ(is_method_not_found(page.error()), c.not_found) << c.name;
    EXPECT_THAT(page.error().to_string(), ::testing::StartsWith(c.display)) << c.name;
  }
}

TEST(RpcClientPageTest, TransientFailuresAreToldFromFinalOnes) {
  const std::string good = page_reply(context_page(3, R"("k")"));
  const std::string refused_url = "http://127.0.0.1:1/";
  struct Case {
    const char* name;
    std::vector<Reply> script;  // empty: the call goes to a refused port
    bool transient;
    std::optional<std::chrono::seconds> pause = {};
    std::string display = {};  // the start of the error's text, unchanged by the classing
    // Long enough for every other reply to arrive on a loaded machine under sanitizers.
    std::chrono::milliseconds timeout{10'000};
  };
  const Case cases[] = {
      {"refused port", {}, true, {}, "error sending request for url (http://127.0.0.1:1/): "},
      {"reply cut short",
       {Reply::fixed(200, good).cut_off_after(good.size() / 2)},
       true,
       {},
       "error sending request for url ("},
      {"time limit",
       {Reply::fixed(200, good).delayed(std::chrono::milliseconds(3000))},
       true,
       {},
       "error sending request for url (",
       std::chrono::milliseconds(300)},
      {"503 with Retry-After",
       {Reply::fixed(503, "busy").with_header("Retry-After", "7")},
       true,
       std::chrono::seconds(7),
       "HTTP status server error (503) for url ("},
      {"503 asking too long a pause", {Reply::fixed(503, "").with_header("Retry-After", "3600")}, true, kMaxRetryAfter},
      {"503 with a date", {Reply::fixed(503, "").with_header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")}, true},
      {"502", {Reply::fixed(502, "<html>bad gateway</html>")}, true, {}, "HTTP status server error (502) for url ("},
      {"504", {Reply::fixed(504, "")}, true},
      {"429 past the transport's own retries", std::vector<Reply>(6, Reply::too_many_requests("0")), true,
       std::chrono::seconds(0), "HTTP status client error (429) for url ("},
      {"400", {Reply::fixed(400, "bad request")}, false, {}, "HTTP status client error (400) for url ("},
      {"500", {Reply::fixed(500, "")}, false},
      {"a malformed body",
       {Reply::fixed(200, R"({"jsonrpc":"2.0","result":{]})")},
       false,
       {},
       "error decoding response body: "},
      {"a body that is not JSON", {Reply::fixed(200, "<html>")}, false},
      {"an error object",
       {Reply::fixed(200, R"({"error":{"code":-32005,"message":"Node is behind"},"id":0})")},
       false,
       {},
       "RPC response error -32005: Node is behind; "},
  };
  for (const auto& c : cases) {
    auto node = c.script.empty() ? nullptr : start_node(c.script);
    RpcClient client = RpcClient::create(node ? node->url() : refused_url, {.timeout = c.timeout}).value();
    const auto page =
        run_task(client.get_program_accounts_page(kProgram, page_config(5), [](KeyedAccount&&) { return true; }));
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_EQ(is_transient(page.error()), c.transient) << c.name << ": " << page.error().to_string();
    EXPECT_EQ(requested_pause(page.error()), c.pause) << c.name;
    EXPECT_FALSE(is_method_not_found(page.error())) << c.name;
    EXPECT_THAT(page.error().to_string(), ::testing::StartsWith(c.display)) << c.name;
  }
}

// A reply is a result or an error object, nothing else: every other shape fails the query, in
// both of its forms and in the paged one, as a body that is not JSON-RPC (never an empty list).
// A consumer that says stop ends the read there, in every form of the reply: it is handed no
// account after that, the node's answer is not read to its end (it is far larger than what the
// sockets buffer), and the call fails with the stop itself, which no retry can help.
TEST(RpcClientTest, AConsumerThatStopsEndsTheReadAtOnce) {
  struct Case {
    const char* name;
    tools::ReplyForm form;
    bool paged;
    std::size_t stop_at;  // the account whose consumer call says stop
  };
  const Case cases[] = {
      {"context form", tools::ReplyForm::Context, false, 1},
      {"context form, later", tools::ReplyForm::Context, false, 3000},
      {"bare list", tools::ReplyForm::Bare, false, 1},
      {"bare list, later", tools::ReplyForm::Bare, false, 3000},
      {"a page", tools::ReplyForm::Context, true, 3000},
  };
  for (const auto& c : cases) {
    NodeDoubleConfig config;
    config.accounts.accounts = 10'000;
    config.accounts.data_size = 3000;  // 40 MB of reply
    config.form = c.form;
    auto node = NodeDouble::start(std::move(config));
    ASSERT_TRUE(node.has_value());
    RpcClient client = RpcClient::create((*node)->url()).value();
    std::size_t handed = 0;
    const auto consumer = [&](KeyedAccount&&) { return ++handed < c.stop_at; };
    const auto failure = [&]() -> std::optional<ClientError> {
      if (c.paged) {
        auto page = run_task(client.get_program_accounts_page(kProgram, page_config(10'000), consumer));
        return page ? std::nullopt : std::optional(page.error());
      }
      auto done = run_task(client.get_program_accounts_streaming(kProgram, backfill_config(0), consumer));
      return done ? std::nullopt : std::optional(done.error());
    }();
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(handed, c.stop_at) << c.name;
    EXPECT_EQ(failure->kind().tag(), ErrorKind::Tag::Http) << c.name;
    EXPECT_EQ(failure->kind().http_failure(), HttpFailure::Stopped) << c.name;
    EXPECT_EQ(failure->to_string(), json::kStoppedByTaker) << c.name;
    EXPECT_EQ(failure->request(), RpcRequest(c.paged ? RpcMethod::GetProgramAccountsV2 : RpcMethod::GetProgramAccounts))
        << c.name;
    EXPECT_FALSE(is_transient(*failure)) << c.name;
    EXPECT_EQ((*node)->traffic().replies, 0u) << c.name << ": the answer was read to its end";
  }
}

TEST(RpcClientTest, AReplyThatIsNeitherAResultNorAnErrorObjectFailsTheQuery) {
  const std::string key = "11111111111111111111111111111111";
  const std::string one_account = R"([{"pubkey":")" + key +
                                  R"(","account":{"lamports":1,"data":["AQID","base64"],"owner":")" + key +
                                  R"(","executable":false,"rentEpoch":0}}])";
  const std::string not_json_rpc = "error decoding response body: ";
  struct Case {
    const char* name;
    std::string body;  // "@" stands for a result the query reads well
    std::string error;
  };
  const Case cases[] = {
      {"error is a string", R"({"jsonrpc":"2.0","error":"busy","id":0})",
       not_json_rpc + R"(the reply's "error" member is a string, not an error object)"},
      {"error is null", R"({"jsonrpc":"2.0","error":null,"id":0})",
       not_json_rpc + R"(the reply's "error" member is null, not an error object)"},
      {"error is a number", R"({"jsonrpc":"2.0","error":-32000,"id":0})",
       not_json_rpc + R"(the reply's "error" member is a number, not an error object)"},
      {"error is an array", R"({"jsonrpc":"2.0","error":[{"code":1,"message":"m"}],"id":0})",
       not_json_rpc + R"(the reply's "error" member is an array, not an error object)"},
      {"error is a boolean", R"({"jsonrpc":"2.0","error":false,"id":0})",
       not_json_rpc + R"(the reply's "error" member is a boolean, not an error object)"},
      {"a result, then an error string", R"({"jsonrpc":"2.0","result":@,"error":"x","id":0})",
       not_json_rpc + R"(the reply's "error" member is a string, not an error object)"},
      {"a list read past its readers above, then an error string",
       R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":)" + one_account + R"(},"error":"x","id":0})",
       not_json_rpc + R"(the reply's "error" member is a string, not an error object)"},
      {"an error null, then a result", R"({"jsonrpc":"2.0","error":null,"result":@,"id":0})",
       not_json_rpc + R"(the reply's "error" member is null, not an error object)"},
      {"a result and an error object", R"({"jsonrpc":"2.0","result":@,"error":{"code":-32000,"message":"m"},"id":0})",
       "RPC response error -32000: m; "},
      {"an error object and a result", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"m"},"result":@,"id":0})",
       "RPC response error -32000: m; "},
      {"neither member", R"({"jsonrpc":"2.0","id":0})",
       not_json_rpc + R"(the reply has neither a "result" nor an "error" member)"},
      {"an empty object", "{}", not_json_rpc + R"(the reply has neither a "result" nor an "error" member)"},
      {"two results", R"({"jsonrpc":"2.0","result":@,"result":@,"id":0})",
       not_json_rpc + R"(the reply has two "result" members)"},
      {"two error objects",
       R"({"jsonrpc":"2.0","error":{"code":1,"message":"a"},"error":{"code":2,"message":"b"},"id":0})",
       not_json_rpc + R"(the reply has two "error" members)"},
      {"null", "null", not_json_rpc + "the reply is null, not a JSON-RPC response object"},
      {"an array", "[@]", not_json_rpc + "the reply is an array, not a JSON-RPC response object"},
      {"a string", R"("ok")", not_json_rpc + "the reply is a string, not a JSON-RPC response object"},
      {"a number", "0", not_json_rpc + "the reply is a number, not a JSON-RPC response object"},
  };
  const auto with_result = [](std::string body, const std::string& result) {
    for (auto at = body.find('@'); at != std::string::npos; at = body.find('@', at + result.size())) {
      body.replace(at, 1, result);
    }
    return body;
  };
  for (const auto& c : cases) {
    auto node = start_node({Reply::fixed(200, with_result(c.body, one_account)),
                            Reply::fixed(200, with_result(c.body, one_account)),
                            Reply::fixed(200, with_result(c.body, context_page(1, "null")))});
    RpcClient client = RpcClient::create(node->url()).value();
    const auto check = [&](const auto& outcome, const char* query) {
      ASSERT_FALSE(outcome.has_value()) << c.name << " (" << query << ")";
      EXPECT_EQ(outcome.error().to_string(), c.error) << c.name << " (" << query << ")";
      EXPECT_FALSE(is_transient(outcome.error())) << c.name << " (" << query << ")";
    };
    check(run_task(client.get_program_accounts_with_config(kProgram, backfill_config(0))), "whole");
    check(run_task(
              client.get_program_accounts_streaming(kProgram, backfill_config(0), [](KeyedAccount&&) { return true; })),
          "streamed");
    check(run_task(client.get_program_accounts_page(kProgram, page_config(10), [](KeyedAccount&&) { return true; })),
          "page");
  }
}

// Calls the decoding step directly on values built by hand, without a node or any JSON in between.
TEST(ParseKeyedAccountsTest, OrderAndErrors) {
  UiAccount ui;
  ui.lamports = 7;
  ui.data = UiAccountData{UiAccountData::Binary{"AQID", UiAccountEncoding::Base64}};
  ui.owner = std::string(32, '1');
  // The two keys differ, so the check on the second pair also shows that the order is kept.
  std::vector<RpcKeyedAccount> good = {{std::string(32, '1'), ui}, {"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf", ui}};
  const auto pairs = parse_keyed_accounts(good, RpcMethod::GetProgramAccounts);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[1].first, kProgram);
  EXPECT_EQ((*pairs)[0].second.data, (std::vector<std::uint8_t>{1, 2, 3}));

  // "0" is not in the base58 alphabet. It is put in the second entry, so a good first one must not
  // hide it.
  auto bad_key = good;
  bad_key[1].pubkey = "0";
  EXPECT_EQ(parse_keyed_accounts(bad_key, RpcMethod::GetProgramAccounts).error().to_string(),
            "parse error: expected Pubkey");
  // The key is good here and the owner is bad: 45 leading '1's decode to more than 32 bytes. The
  // failure is reported for the account, not for the key.
  auto bad_owner = good;
  bad_owner[0].account.owner = std::string(45, '1');
  EXPECT_EQ(parse_keyed_accounts(bad_owner, RpcMethod::GetProgramAccounts).error().to_string(),
            "parse error: expected Account from rpc");
}

}  // namespace
}  // namespace ds::rpc
