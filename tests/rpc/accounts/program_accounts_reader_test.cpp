/*
 * Checks how a reply listing a program's accounts, as JSON text or as an already parsed value,
 * becomes a list of key and account pairs. Small builders assemble the reply texts, read_result()
 * runs one through a fresh OptionalContextReader, and the tests look at two layers of outcome: the
 * shape of the reply, settled while it is read, and the content of its accounts, settled
 * afterwards by take_result(). Further tests feed the reader in pieces, stop it early or give it
 * smaller limits, and the last one checks is_semantic_version() by itself.
 */
#include "rpc/accounts/program_accounts_reader.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "chain/base58.hpp"
#include "common/base64.hpp"
#include "rpc/accounts/test_accounts.hpp"
#include "rpc/json/sax_handler.hpp"
#include "support/zstd_bomb.hpp"

namespace {

using ds::rpc::KeyedAccount;
using Bytes = std::vector<std::uint8_t>;

using ds::rpc::testing::kKeyA;
using ds::rpc::testing::kKeyB;
using ds::rpc::testing::kOwner;
const std::string kContextMismatch = "data did not match any variant of untagged enum OptionalContext";

// The default "AQID" is base64 for the bytes 1, 2, 3. "space" stays 3 whatever the data is, so
// account("", 2) announces 3 bytes and holds none, and the tests expect it to read all the same.
std::string account(const std::string& base64 = "AQID", std::uint64_t lamports = 7) {
  return std::string(R"({"lamports":)") + std::to_string(lamports) + std::string(R"(,"data":[")") + base64 +
         std::string(R"(","base64"],"owner":")") + kOwner + R"(","executable":false,"rentEpoch":1,"space":3})";
}

// An account whose "data" member is `data`, as JSON.
std::string account_with_data(const std::string& data) {
  // `data` goes in as raw JSON, so a caller that means a plain string must bring the quotes along.
  return std::string(R"({"lamports":1,"data":)") + data + R"(,"owner":")" + kOwner +
         R"(","executable":false,"rentEpoch":1})";
}

std::string keyed(const std::string& key, const std::string& acct) {
  return std::string(R"({"pubkey":")") + key + std::string(R"(","account":)") + acct + "}";
}

// Built during static initialisation from kKeyA and kKeyB, so those must be initialised first;
// having their header included above this line gives that order.
const std::string kTwoAccounts =
    std::string("[") + keyed(kKeyA, account("AQID", 1)) + "," + keyed(kKeyB, account("", 2)) + "]";

// A whole result read as the client reads it: the outer failure is the reader's refusal of the
// value's shape, the inner one take_result()'s account that did not decode.
using Read = ds::Result<ds::Result<std::vector<KeyedAccount>>>;

template <class Input>  // the text, or a boost::json::value
Read read_result(const Input& input) {
  ds::rpc::OptionalContextReader reader;
  ds::Result<void> shape;
  // Input is deduced exactly, so whatever is not a boost::json::value takes the text path; callers
  // wrap a std::string in a string_view.
  if constexpr (std::is_same_v<Input, boost::json::value>) {
    shape = ds::rpc::json::read_value(input, reader);
  } else {
    shape = ds::rpc::json::read_text(input, reader);
  }
  // take_result() is reached only once the whole shape was accepted. Its own failure is then
  // wrapped as the inner result and cannot be mistaken for this one.
  if (!shape) return tl::unexpected(std::move(shape.error()));
  return reader.take_result();
}

void expect_two(const ds::Result<std::vector<KeyedAccount>>& result, const std::string& what) {
  // A fatal assertion returns from this helper alone, so the caller goes on with its next form;
  // `what` tells which form failed.
  ASSERT_TRUE(result.has_value()) << what << ": " << result.error().message();
  ASSERT_EQ(result->size(), 2u) << what;
  EXPECT_EQ((*result)[0].first.to_base58().view(), kKeyA);
  EXPECT_EQ((*result)[0].second.data, (Bytes{1, 2, 3}));
  EXPECT_EQ((*result)[0].second.lamports, 1u);
  EXPECT_EQ((*result)[1].first.to_base58().view(), kKeyB);
  EXPECT_TRUE((*result)[1].second.data.empty());
  EXPECT_EQ((*result)[1].second.lamports, 2u);
}

TEST(ProgramAccountsResult, BareAndContextFormsGiveTheSamePairs) {
  // The array forms are the delicate ones. [[5,"2.1.6"],[...]] is a context followed by the list,
  // while [[key,account],[key,account]] is a bare list of two pairs; both are arrays of two
  // arrays, and the first inner element, a number or a string, tells them apart. The object forms
  // also cover "value" before "context", an unknown member, and an apiVersion that is null or has
  // pre-release and build parts.
  const std::vector<std::string> forms = {
      kTwoAccounts,
      std::string(R"({"context":{"slot":5},"value":)") + kTwoAccounts + "}",
      std::string(R"({"value":)") + kTwoAccounts + R"(,"context":{"slot":5,"apiVersion":"2.1.6"},"extra":[1]})",
      std::string(R"({"context":{"slot":5,"apiVersion":null},"value":)") + kTwoAccounts + "}",
      std::string(R"({"context":{"slot":5,"apiVersion":"1.0.0-alpha.1+build.5"},"value":)") + kTwoAccounts + "}",
      std::string(R"([{"slot":5},)") + kTwoAccounts + "]",
      std::string(R"([[5,"2.1.6"],)") + kTwoAccounts + "]",
      std::string(R"([[")") + kKeyA + std::string(R"(",)") + account("AQID", 1) + std::string(R"(],[")") + kKeyB +
          std::string(R"(",)") + account("", 2) + "]]",
  };
  for (const auto& text : forms) {
    const auto from_text = read_result(std::string_view(text));
    ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error().message();
    expect_two(*from_text, text);
    const auto from_value = read_result(boost::json::parse(text));
    ASSERT_TRUE(from_value.has_value()) << text << ": " << from_value.error().message();
    expect_two(*from_value, std::string("value of ") + text);
  }
}

TEST(ProgramAccountsResult, EmptyListsAreEmpty) {
  for (const char* text : {"[]", R"({"context":{"slot":0},"value":[]})", R"([{"slot":0},[]])"}) {
    const auto result = read_result(std::string_view(text));
    // Both layers must succeed: the shape was accepted, and the list inside it exists with no
    // items.
    ASSERT_TRUE(result.has_value() && result->has_value()) << text;
    EXPECT_TRUE((*result)->empty()) << text;
  }
}

// A reader that read no result, or only part of one, has no accounts to give: not an empty list.
TEST(ProgramAccountsResult, NoWholeResultIsNoList) {
  namespace json = ds::rpc::json;
  ds::rpc::OptionalContextReader unread;
  EXPECT_EQ(unread.take_result().error().message(), ds::rpc::kNoWholeResult);
  ds::rpc::OptionalContextReader cut;
  std::string error;
  // An opening bracket alone is a valid start, so the reader asks for more. Without the closing
  // bracket it cannot know that the list is empty, which is why take_result() must fail here.
  ASSERT_EQ(cut.on_event(json::Event{json::EventKind::ArrayBegin}, error), json::Status::More);
  EXPECT_EQ(cut.take_result().error().message(), ds::rpc::kNoWholeResult);
}

TEST(ProgramAccountsResult, ShapeErrorsGiveTheUntaggedMessage) {
  // Each text breaks one rule: a missing or repeated member, a slot that is absent or negative, an
  // apiVersion that is not a semantic version string, or an item that is no key with a whole
  // account. The reason is not passed on, so an account lacking most members gives the same
  // message as a plain null.
  const std::vector<std::string> bad = {
      "null",
      "5",
      R"("accounts")",
      R"({"value":[]})",
      R"({"context":{"slot":5}})",
      R"({"context":{"slot":5},"value":[],"value":[]})",
      R"({"context":{},"value":[]})",
      R"({"context":{"slot":-1},"value":[]})",
      R"({"context":{"slot":5,"apiVersion":"2.1"},"value":[]})",
      R"({"context":{"slot":5,"apiVersion":"v2.1.6"},"value":[]})",
      R"({"context":{"slot":5,"apiVersion":"01.2.3"},"value":[]})",
      R"({"context":{"slot":5,"apiVersion":5},"value":[]})",
      R"({"context":{"slot":5,"slot":6},"value":[]})",
      std::string("[") + keyed(kKeyA, R"({"lamports":1})") + "]",
      std::string("[") + keyed(kKeyA, account()) + ",5]",
      std::string(R"([{"pubkey":")") + kKeyA + std::string(R"(","pubkey":"x","account":)") + account() + "}]",
      std::string(R"([{"pubkey":")") + kKeyA + R"("}])",
      std::string(R"([{"pubkey":5,"account":)") + account() + "}]",
      std::string("[[\"") + kKeyA + "\"]]",
  };
  for (const auto& text : bad) {
    const auto result = read_result(std::string_view(text));
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message(), kContextMismatch) << text;
  }
}

TEST(ProgramAccountsResult, ContentErrorsNameTheFirstFailingAccount) {
  struct Case {
    std::string text;
    std::string content_error;  // take_result()'s message; empty when the shape fails first
    std::string shape_error = {};
  };
  // Valid base58 for 31 bytes, one short of a key, so the text passes as a string and fails only
  // when it is decoded.
  const std::string short_key = ds::chain::encode_base58(Bytes(31, 1));
  // A frame that expands to 1 GiB, far over the 10 MiB default for one account's data.
  const std::string zstd_bomb = ds::common::base64_encode(ds::testing::zstd_run_length_frame(std::uint64_t{1} << 30));
  // "AQJ=" is base64 whose last digit, J = 9 = 001001, leaves non-zero bits after the second byte,
  // so it counts as undecodable. It stands for a bad account here, and short_key for a bad key.
  const std::vector<Case> cases = {
      {std::string("[") + keyed(kKeyA, account()) + "," + keyed(short_key, account()) + "]", "Pubkey"},
      {std::string("[") + keyed(kKeyA, account()) + "," + keyed(kKeyB, account("AQJ=")) + "]", "Account from rpc"},
      // The first failure wins, whatever fails after it.
      {std::string("[") + keyed(kKeyA, account("AQJ=")) + "," + keyed(short_key, account()) + "]", "Account from rpc"},
      // A bad key is found before a bad account of the same item.
      {std::string("[") + keyed(short_key, account("AQJ=")) + "]", "Pubkey"},
      // Data beyond what one account may hold, and a key text of any length.
      {std::string("[") + keyed(kKeyA, account_with_data('"' + std::string((16 << 10) + 1, '2') + '"')) + "]",
       "Account from rpc with at most 16 KiB of base58 text"},
      {std::string("[") + keyed(kKeyA, account_with_data(R"([")" + zstd_bomb + R"(","base64+zstd"])")) + "]",
       "Account from rpc with at most 10 MiB of data"},
      {std::string("[") + keyed(std::string(1 << 20, '2'), account()) + "]", "Pubkey"},
      // A shape error later in the reply wins over an earlier content error.
      {std::string("[") + keyed(short_key, account()) + "," + keyed(kKeyB, R"({"lamports":1})") + "]", "",
       kContextMismatch},
  };
  for (const auto& c : cases) {
    const auto result = read_result(std::string_view(c.text));
    if (!c.shape_error.empty()) {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().message(), c.shape_error) << c.text;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().message();
    // The shape was fine, so the failure has to sit in the inner result.
    ASSERT_FALSE(result->has_value()) << c.text;
    EXPECT_EQ(result->error().message(), c.content_error) << c.text;
  }
}

TEST(ProgramAccountsResult, EveryChunkBoundaryGivesTheSameResult) {
  const std::vector<std::string> texts = {
      kTwoAccounts, std::string(R"({"context":{"slot":5,"apiVersion":"2.1.6"},"value":)") + kTwoAccounts + "}",
      std::string(R"([[5,"2.1.6"],)") + kTwoAccounts + "]"};
  for (const auto& text : texts) {
    // Both ends are included: cut 0 makes the first chunk empty, and cut text.size() makes the
    // second one empty.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ds::rpc::OptionalContextReader reader;
      // The handler passes its events to `reader`, from which the result is taken below, so the
      // reader has to outlive the parser.
      boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::rpc::OptionalContextReader>> parser(
          ds::rpc::json::reader_parse_options(), reader);
      boost::json::error_code ec;
      // The first argument says that more input follows, so a document ending mid-token is no
      // error yet; the second call passes false and requires it to be complete.
      parser.write_some(true, text.data(), cut, ec);
      ASSERT_FALSE(ec) << cut;
      parser.write_some(false, text.data() + cut, text.size() - cut, ec);
      ASSERT_FALSE(ec) << cut << parser.handler().error();
      ASSERT_TRUE(parser.handler().done());
      expect_two(reader.take_result(), std::string("cut ") + std::to_string(cut));
    }
  }
}

TEST(ProgramAccountsResult, KeepsTheContextItRead) {
  ds::rpc::OptionalContextReader reader;
  const std::string text = R"({"context":{"slot":77,"apiVersion":"2.1.6"},"value":[]})";
  ASSERT_TRUE(ds::rpc::json::read_text(text, reader).has_value());
  EXPECT_TRUE(reader.had_context());
  EXPECT_EQ(reader.context().slot(), 77u);
  EXPECT_EQ(reader.context().api_version(), "2.1.6");
}

TEST(ProgramAccountsResult, ApiVersionsAreReadUpToTheirLimit) {
  // "1.0.0-" is 6 characters, so this text is exactly kMaxApiVersion long. One more 'a' is still a
  // well-formed version and is refused for its length alone.
  const std::string at_limit = "1.0.0-" + std::string(ds::rpc::kMaxApiVersion - 6, 'a');
  for (const auto& [version, reads] : {std::pair{at_limit, true}, std::pair{at_limit + "a", false}}) {
    const std::string text = R"({"context":{"slot":5,"apiVersion":")" + version + R"("},"value":[]})";
    const auto result = read_result(std::string_view(text));
    EXPECT_EQ(result.has_value(), reads) << version.size();
  }
}

TEST(ProgramAccountsResult, DataLimitsComeFromTheReader) {
  ds::rpc::OptionalContextReader reader(ds::rpc::AccountLimits{/*max_data=*/2, /*max_base58_text=*/16});
  // Reading succeeds although the first account has 3 bytes and the limit is 2: the data limit is
  // a content error, so it shows up in take_result().
  ASSERT_TRUE(ds::rpc::json::read_text(kTwoAccounts, reader).has_value());
  const auto result = reader.take_result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Account from rpc with at most 2 bytes of data");
}

TEST(SemanticVersion, Forms) {
  for (const char* ok : {"0.0.0", "2.1.6", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                         "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-a-b--c"}) {
    EXPECT_TRUE(ds::rpc::is_semantic_version(ok)) << ok;
  }
  // The last text has 18446744073709551616, which is 2^64, as its major number: one more than 64
  // bits can hold. "1.2.3-01" fails for the leading zero of a numeric pre-release part.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(ds::rpc::is_semantic_version(bad)) << bad;
  }
}

}  // namespace
