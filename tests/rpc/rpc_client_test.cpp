// The node client and its program-accounts query, against the node double.
#include "rpc/rpc_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "node_double/node_double.hpp"
#include "support/run_task.hpp"

namespace ds::rpc {
namespace {
namespace asio = boost::asio;
using ::testing::HasSubstr;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

using ds::testing::run_task;

const chain::Pubkey kProgram = *chain::Pubkey::from_str("Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf");

RpcProgramAccountsConfig backfill_config(std::uint64_t min_slot) {
  RpcProgramAccountsConfig config;
  config.account_config.encoding = UiAccountEncoding::Base64;
  config.account_config.commitment = CommitmentConfig::confirmed();
  config.account_config.min_context_slot = min_slot;
  return config;
}

TEST(RpcClientTest, DefaultCommitmentFillsAnUnsetOne) {
  RpcClient client = RpcClient::create("http://127.0.0.1:1").value();
  EXPECT_EQ(
      boost::json::serialize(client.program_accounts_params(kProgram, RpcProgramAccountsConfig{})),
      R"(["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"filters":null,"encoding":null,"dataSlice":null,"commitment":"finalized","minContextSlot":null,"withContext":null,"sortResults":null}])");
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
    const auto done = run_task(client.get_program_accounts_streaming(
        kProgram, backfill_config(0), [&](KeyedAccount&& keyed) { streamed.push_back(std::move(keyed)); }));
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
    const auto streamed =
        run_task(client.get_program_accounts_streaming(kProgram, backfill_config(0), [](KeyedAccount&&) {}));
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
    const auto done = run_task(
        client.get_program_accounts_streaming(kProgram, backfill_config(0), [&](KeyedAccount&&) { ++streamed; }));
    EXPECT_EQ(streamed, c.streamed) << c.name;
    if (*c.error == '\0') {
      EXPECT_TRUE(done.has_value()) << c.name << ": " << done.error().to_string();
    } else {
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_THAT(done.error().to_string(), HasSubstr(c.error)) << c.name;
    }
  }
}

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

TEST(RpcClientTest, TransportErrorsNameTheRequest) {
  RpcClient client = RpcClient::create("http://127.0.0.1:1").value();
  const auto accounts = run_task(client.get_program_accounts_with_config(kProgram, backfill_config(0)));
  ASSERT_FALSE(accounts.has_value());
  EXPECT_EQ(accounts.error().request(), RpcRequest(RpcMethod::GetProgramAccounts));
  const auto sent = run_task(client.send(RpcMethod::GetSlot, nullptr));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().request(), RpcRequest(RpcMethod::GetSlot));
}

TEST(RpcClientDeathTest, ParamsMustBeAnArrayOrNull) {
  EXPECT_DEATH(
      {
        RpcClient client = RpcClient::create("http://127.0.0.1:1").value();
        (void)run_task(client.send(RpcMethod::GetSlot, boost::json::object{}));
      },
      "assertion failed: params.is_array\\(\\) \\|\\| params.is_null\\(\\)");
}

TEST(ParseKeyedAccountsTest, OrderAndErrors) {
  UiAccount ui;
  ui.lamports = 7;
  ui.data = UiAccountData{UiAccountData::Binary{"AQID", UiAccountEncoding::Base64}};
  ui.owner = std::string(32, '1');
  std::vector<RpcKeyedAccount> good = {{std::string(32, '1'), ui}, {"Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf", ui}};
  const auto pairs = parse_keyed_accounts(good, RpcMethod::GetProgramAccounts);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[1].first, kProgram);
  EXPECT_EQ((*pairs)[0].second.data, (std::vector<std::uint8_t>{1, 2, 3}));

  auto bad_key = good;
  bad_key[1].pubkey = "0";
  EXPECT_EQ(parse_keyed_accounts(bad_key, RpcMethod::GetProgramAccounts).error().to_string(),
            "parse error: expected Pubkey");
  auto bad_owner = good;
  bad_owner[0].account.owner = std::string(45, '1');
  EXPECT_EQ(parse_keyed_accounts(bad_owner, RpcMethod::GetProgramAccounts).error().to_string(),
            "parse error: expected Account from rpc");
}

}  // namespace
}  // namespace ds::rpc
