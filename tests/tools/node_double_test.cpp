/*
 * Drives an in-process HTTP server that answers getProgramAccounts with generated token accounts,
 * and checks what it sends, records and counts. Most server tests start a double from a config,
 * post over one kept-alive loopback connection, then compare the reply with accounts generated
 * again from the same config, so generation has to be repeatable. Others compare a double that
 * keeps little of its reply with one that keeps it whole, or read the raw bytes when the answer is
 * cut off or never comes. The body builder and the Accept-Encoding parser are also tested
 * directly, without a socket. Counters that depend on a finished answer are read through a bounded
 * wait, since the server thread may lag behind the client.
 */
#include "node_double/node_double.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/base58.hpp"
#include "common/base64.hpp"
#include "node_double/gzip.hpp"
#include "node_double/program_accounts_body.hpp"
#include "tools/node_double_test_support.hpp"

namespace ds::tools {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// The id 5 matters beyond this string: the reply echoes it, so its length enters the size of the
// reply, and the tests ask for reply_size("5") to match. There is no filter, so the reply holds
// the whole account set.
constexpr std::string_view kRequest =
    R"({"jsonrpc":"2.0","id":5,"method":"getProgramAccounts","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{"encoding":"base64"}]})";

// The double counts an answer once its last write has completed, which can be just after the
// client has read it: wait (a bounded while) until `replies` answers are counted.
NodeTraffic traffic_after(const NodeDouble& node, std::uint64_t replies) {
  // The steady clock keeps the bound true if the system time is changed. On timeout the counters
  // are returned as they are, so a missing reply shows up as a failed expectation in the caller
  // and not as a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (node.traffic().replies < replies && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return node.traffic();
}

// Turns the text of an account's data field back into bytes, to compare with the generated ones.
// Text that can't be decoded gives an empty vector, which differs from any account data that isn't
// empty, so the caller's comparison fails without a separate error path.
std::vector<std::uint8_t> decode_data(std::string_view text, AccountEncoding encoding) {
  switch (encoding) {
    case AccountEncoding::Base64: return common::base64_decode(text).value_or(std::vector<std::uint8_t>{});
    case AccountEncoding::Base58: return chain::decode_base58(text).value_or(std::vector<std::uint8_t>{});
    case AccountEncoding::Base64Zstd: {
      const auto packed = common::base64_decode(text).value_or(std::vector<std::uint8_t>{});
      // The output is sized from the length stored in the zstd frame header. Both sentinels are
      // huge unsigned values, so they must be ruled out before the vector is allocated. A packed
      // buffer too short to hold a header ends up here as ZSTD_CONTENTSIZE_ERROR.
      const auto size = ZSTD_getFrameContentSize(packed.data(), packed.size());
      if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return {};
      std::vector<std::uint8_t> out(size);
      const auto got = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
      return ZSTD_isError(got) != 0U ? std::vector<std::uint8_t>{} : out;
    }
  }
  return {};
}

// One parameter set of GeneratedReply. Cases that leave out the last member get 64 MiB, far more
// than 40 accounts need, so the array is kept whole; a small value forces accounts to be generated
// while sending.
struct ReplyCase {
  AccountEncoding encoding;
  ReplyForm form;
  /// What the double keeps of the array; the rest is generated again as it is sent.
  std::size_t cache_bytes = std::size_t{64} << 20;
};

class GeneratedReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(GeneratedReply, ParsesWithEveryAccountInOrderAndTheRequestIsRecorded) {
  NodeDoubleConfig config;
  config.accounts.accounts = 40;
  // The two shares mix account kinds, so that the loop below meets data of different sizes and
  // contents and not just well-formed mints.
  config.accounts.non_mint_share = 0.25;
  config.accounts.malformed_share = 0.25;
  config.accounts.seed = 3;
  config.encoding = GetParam().encoding;
  config.form = GetParam().form;
  config.slot = 77;
  config.cache_bytes = GetParam().cache_bytes;
  const auto node = start(config);
  ASSERT_TRUE(node);

  TestClient client(node->port());
  const auto response = client.post(kRequest, {{"palvex-client", "rust/2.1.6"}});
  ASSERT_EQ(response.result_int(), 200U);
  EXPECT_EQ(response[http::field::content_type], "application/json");
  const json::value reply = json::parse(response.body());
  const auto& envelope = reply.as_object();
  EXPECT_EQ(envelope.at("jsonrpc"), "2.0");
  EXPECT_EQ(envelope.at("id"), 5);
  // Points into `reply`, which has to stay alive and unchanged until the account loop is done. The
  // two forms differ only in where the array sits: under result.value with a context beside it, or
  // directly as result.
  const json::array* value = nullptr;
  if (GetParam().form == ReplyForm::Context) {
    const auto& result = envelope.at("result").as_object();
    EXPECT_EQ(result.at("context").as_object().at("slot"), 77);
    EXPECT_EQ(result.at("context").as_object().at("apiVersion"), "2.1.6");
    value = &result.at("value").as_array();
  } else {
    value = &envelope.at("result").as_array();
  }
  // Fatal on a mismatch, because the loop pairs the i-th served account with the i-th generated
  // one and a wrong count would make the rest meaningless.
  ASSERT_EQ(value->size(), 40U);
  // The size is asked for with the id as it stands in the JSON text. It must equal the bytes
  // received, whether the array was kept or partly generated again.
  EXPECT_EQ(response.body().size(), node->reply_size("5"));
  EXPECT_EQ(traffic_after(*node, 1).last_body_bytes, response.body().size());

  for (std::size_t i = 0; i < value->size(); ++i) {
    SCOPED_TRACE("account " + std::to_string(i));
    // Generates account i on its own from the config and index, with nothing taken from the
    // server. A served account that is missing, repeated or out of order therefore fails at its
    // index.
    const auto generated = generate_account(config.accounts, i);
    const auto& keyed = (*value)[i].as_object();
    EXPECT_EQ(keyed.at("pubkey").as_string(), generated.address.to_base58().view());
    const auto& account = keyed.at("account").as_object();
    EXPECT_EQ(account.at("lamports").to_number<std::uint64_t>(), generated.lamports);
    EXPECT_EQ(account.at("owner").as_string(), kTokenProgramId);
    EXPECT_EQ(account.at("executable"), false);
    // This is 2^64 - 1, beyond a signed 64-bit integer, so the JSON parser stores it as unsigned
    // while smaller numbers are stored as signed. to_number accepts both kinds, which is why
    // lamports and space are read the same way.
    EXPECT_EQ(account.at("rentEpoch").to_number<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(account.at("space").to_number<std::uint64_t>(), generated.data.size());
    const auto& data = account.at("data").as_array();
    ASSERT_EQ(data.size(), 2U);
    EXPECT_EQ(data[1].as_string(), to_string(GetParam().encoding));
    EXPECT_EQ(decode_data(data[0].as_string(), GetParam().encoding), generated.data);
  }

  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].body, kRequest);
  // Sent as "palvex-client" and asked for in another case: the lookup of recorded headers has to
  // ignore case, as HTTP header names do.
  EXPECT_EQ(requests[0].header("Palvex-Client"), "rust/2.1.6");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // nullopt tells a header that wasn't sent from one sent with an empty value.
  EXPECT_EQ(requests[0].header("accept-encoding"), std::nullopt);
}

// Every encoding appears in both forms. The last two cases keep 0 and 2000 bytes, so they send
// accounts that are generated again, in the two encodings that need more work than plain base64.
INSTANTIATE_TEST_SUITE_P(EncodingsAndForms, GeneratedReply,
                         ::testing::Values(ReplyCase{AccountEncoding::Base64, ReplyForm::Context},
                                           ReplyCase{AccountEncoding::Base64, ReplyForm::Bare},
                                           ReplyCase{AccountEncoding::Base58, ReplyForm::Context},
                                           ReplyCase{AccountEncoding::Base64Zstd, ReplyForm::Bare},
                                           ReplyCase{AccountEncoding::Base58, ReplyForm::Bare, 0},
                                           ReplyCase{AccountEncoding::Base64Zstd, ReplyForm::Context, 2000}),
                         [](const ::testing::TestParamInfo<ReplyCase>& param_info) {
                           std::string name = std::string(to_string(param_info.param.encoding)) + "_" +
                                              std::string(to_string(param_info.param.form));
                           // Only small budgets are named: 2000 adds "_keeping_2000", while the 64
                           // MiB default adds nothing.
                           if (param_info.param.cache_bytes < 4096) {
                             name += "_keeping_" + std::to_string(param_info.param.cache_bytes);
                           }
                           // googletest allows only letters, digits and underscores in a parameter
                           // name, so a plus sign in an encoding's name has to be replaced.
                           std::replace(name.begin(), name.end(), '+', '_');
                           return name;
                         });

// The reply keeps the accounts that match every memcmp and dataSize filter of the request.
TEST(NodeDouble, AppliesTheFiltersOfTheRequest) {
  NodeDoubleConfig config;
  config.accounts.accounts = 60;
  config.accounts.non_mint_share = 0.3;
  config.accounts.malformed_share = 0.2;
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node.has_value());
  // The full set in generation order. Each case filters it with its own predicate to get the
  // expected reply, independently of the server's filter code.
  const auto all = generate_accounts(config.accounts);
  const auto request = [](std::string_view filters) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"getProgramAccounts","params":["x",{"filters":)") +
           std::string(filters) + "}]}";
  };
  // The first four bytes of one token account: a memcmp that picks out that account.
  const auto token_account = *std::find_if(all.begin(), all.end(), [](auto& a) { return a.data.size() == 165; });
  const std::vector<std::uint8_t> prefix(token_account.data.begin(), token_account.data.begin() + 4);
  // The buffer is first given the longest length that base58 text for four bytes can have, then
  // cut to the length the encoder returns. Without the second resize, padding zeros would end up
  // in the JSON filter.
  std::string prefix_text(chain::base58_max_len(prefix.size()), '\0');
  prefix_text.resize(chain::encode_base58(prefix, prefix_text));
  const std::string by_prefix = R"([{"dataSize":165},{"memcmp":{"offset":0,"bytes":")" + prefix_text + R"("}}])";
  // Pairs each filter text with a predicate stating what it should keep. The first three are one
  // filter written three ways: "2" is the second base58 digit, so it decodes to the single byte 1,
  // as "AQ==" does in base64, and a memcmp that names no encoding is read as base58. Data of 213
  // bytes or fewer has no byte at offset 213 and must not match. An empty list and null both keep
  // everything.
  const struct {
    std::string filters;
    std::function<bool(const std::vector<std::uint8_t>&)> keeps;
  } cases[] = {
      {R"([{"memcmp":{"offset":213,"encoding":"base58","bytes":"2"}}])",
       [](const auto& data) { return data.size() > 213 && data[213] == 1; }},
      {R"([{"memcmp":{"offset":213,"bytes":"2"}}])",
       [](const auto& data) { return data.size() > 213 && data[213] == 1; }},
      {R"([{"memcmp":{"offset":213,"encoding":"base64","bytes":"AQ=="}}])",
       [](const auto& data) { return data.size() > 213 && data[213] == 1; }},
      {R"([{"dataSize":165}])", [](const auto& data) { return data.size() == 165; }},
      {by_prefix,
       [&](const auto& data) { return data.size() == 165 && std::equal(prefix.begin(), prefix.end(), data.begin()); }},
      {"[]", [](const auto&) { return true; }},
      {"null", [](const auto&) { return true; }},
  };
  TestClient client((*node)->port());
  for (const auto& c : cases) {
    const auto response = client.post(request(c.filters));
    ASSERT_EQ(response.result_int(), 200U) << c.filters;
    // Held by value, because the parsed document is a temporary that is gone at the end of this
    // statement.
    const auto value = json::parse(response.body()).at("result").at("value").as_array();
    std::vector<std::string> expected;
    for (const auto& account : all) {
      if (c.keeps(account.data)) expected.emplace_back(account.address.to_base58().view());
    }
    std::vector<std::string> served;
    for (const auto& keyed : value) served.emplace_back(keyed.at("pubkey").as_string());
    // Compares whole lists, so the order of the accounts counts as well as which ones are kept.
    EXPECT_EQ(served, expected) << c.filters;
    // Two empty lists would be equal too, so this makes sure the filter really selected something.
    EXPECT_GT(served.size(), 0U) << c.filters;
  }
  // Four ways to be unreadable: a negative offset, the character 0, which isn't in the base58
  // alphabet, an unknown kind of filter, and a string where the list belongs. Each must give the
  // JSON-RPC invalid-params error and not an unfiltered reply.
  for (const char* unreadable : {R"([{"memcmp":{"offset":-1,"bytes":"2"}}])",
                                 R"([{"memcmp":{"offset":1,"bytes":"0"}}])", R"([{"nothing":1}])", R"("filters")"}) {
    const auto response = client.post(request(unreadable));
    EXPECT_EQ(json::parse(response.body()).at("error").at("code"), -32602) << unreadable;
  }
}

TEST(NodeDouble, ScriptedTooManyRequestsThenTheRealReply) {
  NodeDoubleConfig config;
  config.accounts.accounts = 2;
  // Scripted replies are used up in order, one per request; when they run out, the configured
  // default reply takes over, here from the third request on.
  config.script = {Reply::too_many_requests("0"), Reply::too_many_requests()};
  const auto node = start(config);
  ASSERT_TRUE(node);

  TestClient client(node->port());
  const auto first = client.post(kRequest);
  EXPECT_EQ(first.result_int(), 429U);
  EXPECT_EQ(first["retry-after"], "0");
  const auto second = client.post(kRequest);
  EXPECT_EQ(second.result_int(), 429U);
  // Counts the header, because indexing a missing field gives an empty string, which would look
  // the same as a header with no value.
  EXPECT_EQ(second.count("retry-after"), 0U);
  const auto third = client.post(kRequest);
  EXPECT_EQ(third.result_int(), 200U);
  EXPECT_EQ(json::parse(third.body()).as_object().at("result").as_object().at("value").as_array().size(), 2U);

  // Requests that got a scripted 429 are recorded just like the one that was answered.
  const auto requests = node->requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const auto& request : requests) EXPECT_EQ(request.body, kRequest);
}

TEST(NodeDouble, GzipsOnlyWhenTheRequestAcceptsIt) {
  NodeDoubleConfig config;
  config.accounts.accounts = 30;
  config.gzip = true;
  const auto node = start(config);
  ASSERT_TRUE(node);

  TestClient client(node->port());
  // Compression is switched on in the config, but this request has no Accept-Encoding, so the
  // answer must come uncompressed. It then serves as the reference for the unpacked one.
  const auto plain = client.post(kRequest);
  EXPECT_EQ(plain.count(http::field::content_encoding), 0U);
  const auto packed = client.post(kRequest, {{"accept-encoding", "gzip, br, deflate"}});
  EXPECT_EQ(packed[http::field::content_encoding], "gzip");
  EXPECT_LT(packed.body().size(), plain.body().size());
  const auto unpacked = gzip_decompress(packed.body());
  ASSERT_TRUE(unpacked) << unpacked.error().report();
  EXPECT_EQ(*unpacked, plain.body());
  // A quality of zero means "not acceptable", so naming gzip in the list isn't enough to get it.
  const auto refused = client.post(kRequest, {{"accept-encoding", "br, gzip;q=0"}});
  EXPECT_EQ(refused.count(http::field::content_encoding), 0U);
}

// A cut-off answer announces more than it sends, then closes: its whole length, or in chunked
// encoding a whole chunk of which only the first bytes come.
TEST(NodeDouble, CutOffReplyDeclaresMoreThanItSendsThenCloses) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    NodeDoubleConfig config;
    config.accounts.accounts = 5;
    config.chunked = chunked;
    config.cache_bytes = 0;
    // The limit counts body bytes only, not the head or the chunk-size line, as the 100 checked in
    // both modes shows.
    config.reply = Reply::generated().cut_off_after(100);
    const auto node = start(config);
    ASSERT_TRUE(node);

    TestClient client(node->port());
    // Sends and reads raw bytes instead of calling post(), because an HTTP parser would report the
    // truncated message as an error and hide what did arrive.
    client.send(kRequest);
    const std::string raw = client.read_to_close();
    const auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // Keeps the line break of the last header, so the searches below, which end in "\r\n", match
    // wherever the header stands. The body starts four bytes after head_end, past the blank line.
    const std::string head = raw.substr(0, head_end + 2);
    std::string body = raw.substr(head_end + 4);
    if (chunked) {
      EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
      // One chunk, announced whole, of which 100 bytes come.
      const auto line_end = body.find("\r\n");
      ASSERT_NE(line_end, std::string::npos);
      // Chunk sizes are hexadecimal, hence base 16. The announced size is the whole reply,
      // although 100 bytes of it follow.
      EXPECT_EQ(std::stoul(body.substr(0, line_end), nullptr, 16), node->reply_size("5"));
      body.erase(0, line_end + 2);
    } else {
      // The trailing line break makes the number match in full; without it, 123 would also be
      // found in 1234.
      EXPECT_NE(head.find("Content-Length: " + std::to_string(node->reply_size("5")) + "\r\n"), std::string::npos)
          << head;
    }
    EXPECT_EQ(body.size(), 100U);
    // Read directly, since a cut-off answer never counts as a reply and traffic_after would sit
    // out its ten seconds waiting for one. The bytes sent are counted all the same.
    const auto traffic = node->traffic();
    EXPECT_EQ(traffic.body_bytes, 100U);
    EXPECT_EQ(traffic.replies, 0U);
  }
}

// However little of the account array the double keeps, it serves the same reply: the rest is
// generated again as it is sent, in chunks or with its known length, compressed or not, filtered
// or not. The counters tell what went out.
TEST(NodeDouble, ServesTheSameReplyWhateverItKeeps) {
  const std::string filtered =
      R"({"jsonrpc":"2.0","id":5,"method":"getProgramAccounts","params":["x",{"filters":[{"memcmp":{"offset":213,"bytes":"2"}}]}]})";
  NodeDoubleConfig reference_config;
  reference_config.accounts.accounts = 300;
  reference_config.accounts.non_mint_share = 0.3;
  reference_config.accounts.malformed_share = 0.1;
  const auto reference_node = start(reference_config);
  ASSERT_TRUE(reference_node);
  TestClient reference_client(reference_node->port());
  const std::string whole = reference_client.post(kRequest).body();
  const std::string mints = reference_client.post(filtered).body();
  // Makes sure the 10,000-byte cases below really keep only part of the reply. The next check
  // makes sure the filter drops something, so the two requests have different answers.
  ASSERT_GT(whole.size(), 100'000U);
  ASSERT_GT(whole.size(), mints.size());

  // Budgets of nothing, a small part and everything, crossed with ways of sending.
  const struct {
    std::size_t cache_bytes;
    bool chunked;
    bool gzip;
  } cases[] = {
      {0, false, false},
      {0, true, false},
      {0, false, true},
      {10'000, false, false},
      {10'000, false, true},
      {std::size_t{64} << 20, true, false},
      {std::size_t{64} << 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("keeps {} bytes{}{}", c.cache_bytes, c.chunked ? ", chunked" : "", c.gzip ? ", gzip" : ""));
    NodeDoubleConfig config = reference_config;
    config.cache_bytes = c.cache_bytes;
    config.chunked = c.chunked;
    config.gzip = c.gzip;
    const auto node = start(config);
    ASSERT_TRUE(node);
    // This is the size before compression, so it holds for the gzip cases as well, and for any
    // budget.
    EXPECT_EQ(node->reply_size("5"), whole.size());
    TestClient client(node->port());
    // Sent in every case, so whether the answer is compressed depends on the config alone.
    const Headers accept = {{"accept-encoding", "gzip"}};
    std::uint64_t replies = 0;
    for (const auto& [request, expected] : {std::pair{std::string(kRequest), whole}, std::pair{filtered, mints}}) {
      const auto response = client.post(request, accept);
      ASSERT_EQ(response.result_int(), 200U);
      std::string body = response.body();
      // Compared before unpacking: the counter holds the bytes as sent, compressed if gzip is on,
      // but without chunk framing, which the client's parser has already removed.
      EXPECT_EQ(traffic_after(*node, ++replies).last_body_bytes, body.size());
      // The length is announced when it is known: not for gzip, nor for a filtered reply that was
      // not kept whole.
      const bool known = !c.chunked && !c.gzip && (request == kRequest || c.cache_bytes > mints.size());
      // With a budget of 0 and neither chunking nor gzip, the unfiltered reply still has a length,
      // as its size was measured beforehand. The filtered one doesn't, since 0 is not above
      // mints.size(), so it must come chunked. Exactly one of the two framings is expected each
      // time.
      EXPECT_EQ(response.has_content_length(), known);
      EXPECT_EQ(response.chunked(), !known);
      if (c.gzip) {
        EXPECT_EQ(response[http::field::content_encoding], "gzip");
        auto unpacked = gzip_decompress(body);
        ASSERT_TRUE(unpacked) << unpacked.error().report();
        body = std::move(*unpacked);
      }
      // Compares inside EXPECT_TRUE so that a failure prints two sizes and not two bodies of over
      // 100,000 bytes.
      EXPECT_TRUE(body == expected) << body.size() << " bytes, want " << expected.size();
    }
    EXPECT_EQ(traffic_after(*node, 2).requests, 2U);
  }
}

TEST(NodeDouble, FixedRepliesExpectContinueAndOtherMethods) {
  NodeDoubleConfig config;
  config.script = {Reply::fixed(503, "busy").with_header("x-why", "maintenance")};
  const auto node = start(config);
  ASSERT_TRUE(node);

  TestClient client(node->port());
  const auto busy = client.post(kRequest);
  EXPECT_EQ(busy.result_int(), 503U);
  EXPECT_EQ(busy.body(), "busy");
  EXPECT_EQ(busy["x-why"], "maintenance");
  // The client sends its body without waiting, so post() returns the interim 100 and the real
  // answer needs a second receive(). Both may arrive in one read; the client's buffer outlives
  // each call and keeps the surplus for the next.
  const auto announced = client.post(kRequest, {{"expect", "100-continue"}});
  EXPECT_EQ(announced.result_int(), 100U);
  EXPECT_EQ(client.receive().result_int(), 200U);
  // The id is a string here and must come back with its quotes. The whole body is compared, so the
  // order of the members matters too.
  const auto other = client.post(R"({"jsonrpc":"2.0","id":"a","method":"getSlot"})");
  EXPECT_EQ(other.body(), R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"a"})");
}

TEST(NodeDouble, StopsWhileARequestWaitsForItsReply) {
  NodeDoubleConfig config;
  // Far longer than the five seconds allowed below, so the test passes only if stopping breaks off
  // the pending delay.
  config.reply = Reply::generated().delayed(std::chrono::seconds(30));
  auto node = start(config);
  ASSERT_TRUE(node);

  TestClient client(node->port());
  // Only sends, as a read would block for the whole delay. The loop after it waits until the
  // double has recorded the request, so that the stop comes while an answer is pending.
  client.send(kRequest);
  while (node->request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto before = std::chrono::steady_clock::now();
  // Destroying the double is what stops it. The client must then see an orderly close with no
  // bytes of an answer.
  node.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(client.read_to_close().empty());
}

// A body keeps the head of its array, whole accounts up to its budget; the stream of the rest
// continues it exactly, and the build's pass sees and counts every account once.
TEST(ProgramAccountsBody, KeepsTheHeadAndGeneratesTheRestAgain) {
  GeneratorConfig accounts;
  accounts.accounts = 200;
  accounts.non_mint_share = 0.2;
  accounts.malformed_share = 0.2;
  const auto whole = ProgramAccountsBody::build(accounts, AccountEncoding::Base64, ReplyForm::Context, 9);
  ASSERT_TRUE(whole) << whole.error().report();
  ASSERT_TRUE(whole->complete());
  ASSERT_TRUE(whole->stats());

  // The last budget is one byte short of the full array, the tightest case that must still count
  // as incomplete.
  for (const std::size_t budget : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, whole->cached().size() - 1}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    std::uint64_t seen = 0;
    std::uint64_t seen_mints = 0;
    BodyOptions options;
    options.cache_bytes = budget;
    options.observer = [&](const GeneratedAccount& account) -> Result<void> {
      // `seen` is also the index of the account expected next, so this checks the order, and the
      // increment has to come after it.
      EXPECT_EQ(account.address, generate_account(accounts, seen).address);
      ++seen;
      if (account.expected) ++seen_mints;
      return {};
    };
    const auto body = ProgramAccountsBody::build(accounts, AccountEncoding::Base64, ReplyForm::Context, 9, options);
    ASSERT_TRUE(body) << body.error().report();
    EXPECT_FALSE(body->complete());
    EXPECT_LT(body->cached().size(), budget + 2000);  // one account past the budget at most
    // Even a body that kept nothing knows its full size, because the build went through every
    // account and measured them.
    EXPECT_EQ(body->size("7"), whole->size("7"));
    EXPECT_EQ(seen, 200U);
    EXPECT_EQ(seen_mints, whole->stats()->mints);
    EXPECT_EQ(body->stats()->data_bytes, whole->stats()->data_bytes);

    // Starts from a copy of the kept head; the rest is appended in steps of about 3000 bytes,
    // which need not line up with the budgets. Any gap or overlap where they join would break the
    // comparison with the full array.
    std::string text = body->cached();
    auto rest = body->rest();
    ASSERT_TRUE(rest);
    while (!rest->done()) ASSERT_TRUE(rest->fill(text, text.size() + 3000));
    EXPECT_TRUE(text == whole->cached());
  }

  // Not measured and not kept whole: neither its size nor its counts are known.
  BodyOptions unmeasured;
  unmeasured.cache_bytes = 4096;
  // The bodies in the loop above were incomplete too, yet knew their size; turning measuring off
  // is what makes the difference here.
  unmeasured.measure = false;
  const auto partial = ProgramAccountsBody::build(accounts, AccountEncoding::Base64, ReplyForm::Bare, 9, unmeasured);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size("7"), std::nullopt);
  EXPECT_EQ(partial->stats(), std::nullopt);
}

// An observer's failure ends the build with its error.
TEST(ProgramAccountsBody, AnObserverThatFailsStopsTheBuild) {
  GeneratorConfig accounts;
  accounts.accounts = 50;
  BodyOptions options;
  options.cache_bytes = 0;
  int calls = 0;
  options.observer = [&](const GeneratedAccount&) -> Result<void> {
    // Fails on the tenth of 50 accounts. The final count of exactly 10 shows that the observer
    // isn't called again after its error.
    if (++calls == 10) return fail("disk full");
    return {};
  };
  const auto body = ProgramAccountsBody::build(accounts, AccountEncoding::Base64, ReplyForm::Bare, 1, options);
  ASSERT_FALSE(body);
  // Searches the report instead of comparing it whole, so text added around the observer's message
  // does no harm.
  EXPECT_NE(body.error().report().find("disk full"), std::string::npos);
  EXPECT_EQ(calls, 10);
}

TEST(AcceptsGzip, ReadsTheAcceptEncodingList) {
  // Covers names in any case, the wildcard, and a zero quality written as 0 or as 0.0 after a
  // space. "xgzip" must fail, so a plain substring search for gzip would not do.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"gzip", true},      {"gzip, br, deflate", true}, {"br, GZIP", true},     {"*", true}, {"gzip;q=0.5", true},
      {"gzip;q=0", false}, {"gzip; q=0.0", false},      {"br, deflate", false}, {"", false}, {"xgzip", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(accepts_gzip(value), expected) << value;
}

}  // namespace
}  // namespace ds::tools
