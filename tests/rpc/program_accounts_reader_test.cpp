/*
 * Checks how a program-accounts reply becomes a list of key and account pairs, whether the list
 * comes bare or beside a context. Small helpers assemble the JSON text, and `expect_two` compares
 * a result with the two accounts in `kTwo`. The same replies go in as text, as a parsed value and
 * in two chunks through `OptionalContextReader`, and must give equal results. Failures are of two
 * kinds: a wrong shape gives one fixed message whatever the cause, and unreadable content names
 * the part that failed. A shape error takes precedence even when it comes later in the reply.
 */
#include "rpc/program_accounts_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "chain/base58.hpp"
#include "rpc/json_sax.hpp"

namespace {

using ds::rpc::KeyedAccount;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kOwner = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";
// Encoding 32 equal bytes gives a key of the length a Pubkey needs, and the two keys differ.
const std::string kKeyA = ds::chain::encode_base58(Bytes(32, 1));
const std::string kKeyB = ds::chain::encode_base58(Bytes(32, 2));
// Shape errors share this text, so a test cannot tell from the message which member was wrong.
const std::string kMismatch = "data did not match any variant of untagged enum OptionalContext";

// The default "AQID" decodes to the bytes 1, 2, 3. `space` stays 3 even when `base64` is empty, as
// in the second account of `kTwo`, and such an account still reads.
std::string account(const std::string& base64 = "AQID", std::uint64_t lamports = 7) {
  return std::string(R"({"lamports":)") + std::to_string(lamports) + std::string(R"(,"data":[")") + base64 +
         std::string(R"(","base64"],"owner":")") + kOwner + R"(","executable":false,"rentEpoch":1,"space":3})";
}

// `acct` is inserted as raw JSON, which lets a test pass an incomplete account such as
// `{"lamports":1}`.
std::string keyed(const std::string& key, const std::string& acct) {
  return std::string(R"({"pubkey":")") + key + std::string(R"(","account":)") + acct + "}";
}

// Built from `kKeyA` and `kKeyB` at start-up, so it has to stay below them: globals in one source
// file are initialized in order of definition.
const std::string kTwo = std::string("[") + keyed(kKeyA, account("AQID", 1)) + "," + keyed(kKeyB, account("", 2)) + "]";

// The ASSERT macros need a function returning void and leave just this helper, not the calling
// test. The size is asserted before the elements are indexed.
void expect_two(const tl::expected<std::vector<KeyedAccount>, ds::rpc::ClientError>& result, const std::string& what) {
  ASSERT_TRUE(result.has_value()) << what << ": " << result.error().debug_string();
  ASSERT_EQ(result->size(), 2u) << what;
  EXPECT_EQ((*result)[0].first.to_base58().view(), kKeyA);
  EXPECT_EQ((*result)[0].second.data, (Bytes{1, 2, 3}));
  EXPECT_EQ((*result)[0].second.lamports, 1u);
  EXPECT_EQ((*result)[1].first.to_base58().view(), kKeyB);
  EXPECT_TRUE((*result)[1].second.data.empty());
  EXPECT_EQ((*result)[1].second.lamports, 2u);
}

TEST(ProgramAccountsResult, BareAndContextFormsGiveTheSamePairs) {
  // A top-level array is ambiguous until its content is seen. `[{"slot":5},[...]]` is a context
  // followed by the list, while `[{"pubkey":...},...]` is the list itself. The context and the
  // pairs may be arrays too, so `[[5,"2.1.6"],...]` and `[["<key>",{...}],...]` also have to be
  // told apart. In object form the members come in either order, unknown ones are skipped and a
  // null `apiVersion` counts as absent.
  const std::vector<std::string> forms = {
      kTwo,
      std::string(R"({"context":{"slot":5},"value":)") + kTwo + "}",
      std::string(R"({"value":)") + kTwo + R"(,"context":{"slot":5,"apiVersion":"2.1.6"},"extra":[1]})",
      std::string(R"({"context":{"slot":5,"apiVersion":null},"value":)") + kTwo + "}",
      std::string(R"({"context":{"slot":5,"apiVersion":"1.0.0-alpha.1+build.5"},"value":)") + kTwo + "}",
      std::string(R"([{"slot":5},)") + kTwo + "]",
      std::string(R"([[5,"2.1.6"],)") + kTwo + "]",
      std::string(R"([[")") + kKeyA + std::string(R"(",)") + account("AQID", 1) + std::string(R"(],[")") + kKeyB +
          std::string(R"(",)") + account("", 2) + "]]",
  };
  for (const auto& text : forms) {
    expect_two(ds::rpc::read_program_accounts_result(std::string_view(text)), text);
    // The overload for a parsed value must agree with the one for text on each form.
    expect_two(ds::rpc::read_program_accounts_result(boost::json::parse(text)), std::string("value of ") + text);
  }
}

TEST(ProgramAccountsResult, EmptyListsAreEmpty) {
  // A bare `[]` is an empty list, not a context pair that lacks its two elements.
  for (const char* text : {"[]", R"({"context":{"slot":0},"value":[]})", R"([{"slot":0},[]])"}) {
    const auto result = ds::rpc::read_program_accounts_result(std::string_view(text));
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_TRUE(result->empty()) << text;
  }
}

TEST(ProgramAccountsResult, ShapeErrorsGiveTheUntaggedMessage) {
  // These fail in the structure, not in what a key or the data decodes to: a missing or repeated
  // member, a negative slot, a member of the wrong type. An `apiVersion` that is not a semantic
  // version belongs here as well. One bad item, like the trailing `5`, refuses the whole list.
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
    const auto result = ds::rpc::read_program_accounts_result(std::string_view(text));
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().kind().tag(), ds::rpc::ErrorKind::Tag::JsonDecode) << text;
    EXPECT_EQ(result.error().to_string(), kMismatch) << text;
    // The error also carries the request it belongs to, although the caller passes just the reply.
    EXPECT_EQ(result.error().request(), ds::rpc::RpcRequest(ds::rpc::RpcMethod::GetProgramAccounts));
  }
}

TEST(ProgramAccountsResult, ContentErrorsNameTheFirstFailingAccount) {
  struct Case {
    std::string text;
    std::string display;
  };
  // Valid base58 for 31 bytes, one short of a key. It is still a JSON string, so the shape holds
  // and the failure is one of content.
  const std::string short_key = ds::chain::encode_base58(Bytes(31, 1));
  // "AQJ=" is a string of base64 characters, but `J` is 9, binary 001001, and its last two bits
  // are left over and not zero; the strict spelling of bytes 1, 2 is "AQI=". The final case shows
  // that a content error has to be held back until the rest of the reply has been read, as a later
  // shape error replaces it.
  const std::vector<Case> cases = {
      {std::string("[") + keyed(kKeyA, account()) + "," + keyed(short_key, account()) + "]",
       "parse error: expected Pubkey"},
      {std::string("[") + keyed(kKeyA, account()) + "," + keyed(kKeyB, account("AQJ=")) + "]",
       "parse error: expected Account from rpc"},
      // The first failure wins, whatever fails after it.
      {std::string("[") + keyed(kKeyA, account("AQJ=")) + "," + keyed(short_key, account()) + "]",
       "parse error: expected Account from rpc"},
      // A bad key is found before a bad account of the same item.
      {std::string("[") + keyed(short_key, account("AQJ=")) + "]", "parse error: expected Pubkey"},
      // A shape error later in the reply wins over an earlier content error.
      {std::string("[") + keyed(short_key, account()) + "," + keyed(kKeyB, R"({"lamports":1})") + "]", kMismatch},
  };
  for (const auto& c : cases) {
    const auto result = ds::rpc::read_program_accounts_result(std::string_view(c.text));
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.display) << c.text;
    EXPECT_EQ(result.error().request(), ds::rpc::RpcRequest(ds::rpc::RpcMethod::GetProgramAccounts));
  }
}

TEST(ProgramAccountsResult, EveryChunkBoundaryGivesTheSameResult) {
  const std::vector<std::string> texts = {
      kTwo, std::string(R"({"context":{"slot":5,"apiVersion":"2.1.6"},"value":)") + kTwo + "}",
      std::string(R"([[5,"2.1.6"],)") + kTwo + "]"};
  for (const auto& text : texts) {
    // The cuts fall inside keys, base64 data, numbers and the version string, so partial tokens
    // have to be carried over to the second chunk.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ds::rpc::OptionalContextReader reader;
      boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::rpc::OptionalContextReader>> parser(
          ds::rpc::json::reader_parse_options(), reader);
      boost::json::error_code ec;
      parser.write_some(true, text.data(), cut, ec);
      ASSERT_FALSE(ec) << cut;
      parser.write_some(false, text.data() + cut, text.size() - cut, ec);
      ASSERT_FALSE(ec) << cut << parser.handler().error();
      ASSERT_TRUE(parser.handler().done());
      // The result is taken after `done()` has confirmed that the whole reply was read.
      expect_two(reader.take_result(), std::string("cut ") + std::to_string(cut));
    }
  }
}

TEST(ProgramAccountsResult, KeepsTheContextItRead) {
  // Uses the reader directly, because the result of `read_program_accounts_result` holds the pairs
  // and not the context.
  ds::rpc::OptionalContextReader reader;
  const std::string text = R"({"context":{"slot":77,"apiVersion":"2.1.6"},"value":[]})";
  ASSERT_TRUE(ds::rpc::json::read_text(text, reader).has_value());
  EXPECT_TRUE(reader.had_context());
  EXPECT_EQ(reader.context().slot(), 77u);
  EXPECT_EQ(reader.context().api_version(), "2.1.6");
}

TEST(SemanticVersion, Forms) {
  // A pre-release part may hold plain numbers, letters and hyphens in identifiers split by dots;
  // build text follows a `+`.
  for (const char* ok : {"0.0.0", "2.1.6", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                         "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-a-b--c"}) {
    EXPECT_TRUE(ds::rpc::is_semantic_version(ok)) << ok;
  }
  // Numeric parts take no leading zero, in the pre-release as well (`-01`), and identifiers
  // between dots cannot be empty. The last entry is 2^64, one more than an unsigned 64-bit number
  // can hold.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(ds::rpc::is_semantic_version(bad)) << bad;
  }
}

}  // namespace
