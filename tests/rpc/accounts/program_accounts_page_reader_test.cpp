// The reader of one page of a paged program-accounts query, as a pure function of the text.
#include "rpc/accounts/program_accounts_page_reader.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "chain/base58.hpp"
#include "rpc/accounts/test_accounts.hpp"
#include "rpc/json/sax_handler.hpp"
#include "support/streamed_read.hpp"

namespace {

using ds::rpc::KeyedAccount;
using ds::rpc::ProgramAccountsPageReader;
using Bytes = std::vector<std::uint8_t>;

using ds::rpc::testing::kKeyA;
using ds::rpc::testing::kKeyB;
using ds::rpc::testing::kOwner;
// Valid base58, but of 31 bytes where an address has 32. The text therefore passes the shape
// checks as an ordinary string and fails only when the account is decoded.
const std::string kShortKey = ds::chain::encode_base58(Bytes(31, 1));

// One element of an accounts list as JSON text. The default data "AQID" decodes to the three bytes
// 1, 2, 3, which agrees with the fixed "space":3. The key and data are spliced in unescaped, so
// they must not need JSON escapes.
std::string keyed(const std::string& key, std::uint64_t lamports, const std::string& base64 = "AQID") {
  return R"({"pubkey":")" + key + R"(","account":{"lamports":)" + std::to_string(lamports) + R"(,"data":[")" + base64 +
         R"(","base64"],"owner":")" + kOwner + R"(","executable":false,"rentEpoch":1,"space":3}})";
}

// The brackets are part of the text, so it can stand as the value of an accounts member or, in the
// failure cases, as a bare list. The second account has empty data.
const std::string kPageOfTwo = "[" + keyed(kKeyA, 1) + "," + keyed(kKeyB, 2, "") + "]";
const std::string kContext = R"({"slot":77,"apiVersion":"2.1.6"})";
// This holds the JSON string with its quotes, ready to splice after a colon. The expected cursors
// in the cases are the same characters without the quotes.
const std::string kCursor = R"("c2xvdDo0Mg==")";

// Everything a read gives: the shape's failure, or the accounts (or the first that did not
// decode), the cursor and the context slot.
struct Outcome {
  // At most one of the two errors is set, and with either one set the accounts, cursor and slot
  // stay empty.
  std::optional<std::string> shape_error;
  std::optional<std::string> content_error;
  std::vector<KeyedAccount> accounts;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> slot;
  // Compares whole accounts and not only their keys, so a streamed read that garbled lamports or
  // data would differ from the whole read.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // GoogleTest finds this through argument-dependent lookup when a comparison fails. It prints the
  // number of accounts, so two outcomes that differ only inside an account print alike.
  friend void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "{shape: " << o.shape_error.value_or("ok") << ", content: " << o.content_error.value_or("ok") << ", "
         << o.accounts.size() << " accounts, cursor: " << o.cursor.value_or("none")
         << ", slot: " << (o.slot ? std::to_string(*o.slot) : "none") << "}";
  }
};

// Turns a finished read into an Outcome, in the order the reader's state becomes meaningful: shape
// first, then the decoded accounts, then cursor and slot. Accounts that a consumer received are
// passed as `streamed` and stand in for the reader's own list; when none were received, the
// reader's list is used.
Outcome outcome_of(const ds::Result<void>& shape, ProgramAccountsPageReader& reader,
                   std::vector<KeyedAccount> streamed = {}) {
  Outcome outcome;
  if (!shape) {
    outcome.shape_error = shape.error().message();
    return outcome;
  }
  // Called for streamed reads as well, because a decoding failure is reported here and not through
  // the shape.
  auto taken = reader.take_result();
  if (!taken) {
    outcome.content_error = taken.error().message();
    return outcome;
  }
  outcome.accounts = streamed.empty() ? std::move(*taken) : std::move(streamed);
  outcome.cursor = reader.pagination_key();
  // The plain form has no context, so the slot is asked for only when one was read; otherwise it
  // stays nullopt, distinct from slot 0.
  if (reader.had_context()) outcome.slot = reader.context().slot();
  return outcome;
}

Outcome read_whole(std::string_view text) {
  ProgramAccountsPageReader reader;
  const auto shape = ds::rpc::json::read_text(text, reader);
  return outcome_of(shape, reader);
}

// The text in two chunks cut at `cut`, through the lane, with the accounts handed to a consumer.
Outcome read_streamed(std::string_view text, std::size_t cut) {
  // Declared before the reader because the consumer given to the reader holds a reference to this
  // list.
  std::vector<KeyedAccount> streamed;
  ProgramAccountsPageReader reader;
  reader.stream_to([&](KeyedAccount&& keyed) {
    streamed.push_back(std::move(keyed));
    return true;
  });
  ds::testing::LaneDriver driver(reader);
  // The same kind of event handler that drives a reader directly here drives the lane driver,
  // which stands between the parser and the reader.
  boost::json::basic_parser<ds::rpc::json::SaxHandler<ds::testing::LaneDriver<ProgramAccountsPageReader>>> parser(
      ds::rpc::json::reader_parse_options(), driver);
  const auto read = ds::testing::write_in_two_chunks(parser, text, cut);
  ds::Result<void> shape;
  // The handler turns the parser's error code into the message, which has to equal the one
  // read_text gives for the same text, since check compares the two outcomes.
  if (read.ec) {
    shape = tl::unexpected(parser.handler().failure(read.ec));
  } else if (read.used != text.size() || !parser.handler().done()) {
    // Reached without a parse error in two ways: text is left over after the value, or the text
    // ended before the value was complete.
    shape = ds::fail("trailing characters");
  }
  Outcome outcome = outcome_of(shape, reader, std::move(streamed));
  return outcome;
}

// The keys come out in page order, so the comparison in check also fixes the order of the
// accounts. Each string copies the characters while the temporary base58 value is still alive.
std::vector<std::string> keys_of(const Outcome& outcome) {
  std::vector<std::string> keys;
  for (const auto& [key, account] : outcome.accounts) keys.emplace_back(key.to_base58().view());
  return keys;
}

// Cases are filled by position, so a field that is skipped needs an empty {} before a later one.
// Trailing fields may be left out: a case with only a name and a text expects a successful read
// with no accounts, no cursor and no slot.
struct PageCase {
  const char* name;
  std::string text;
  std::optional<std::string> shape_error = {};
  std::optional<std::string> content_error = {};
  std::vector<std::string> keys = {};
  std::optional<std::string> cursor = {};
  std::optional<std::uint64_t> slot = {};
};

void check(const PageCase& c) {
  // Whole, and streamed through the lane in two chunks cut anywhere: the same outcome.
  const Outcome whole = read_whole(c.text);
  EXPECT_EQ(whole.shape_error, c.shape_error) << c.name;
  EXPECT_EQ(whole.content_error, c.content_error) << c.name;
  EXPECT_EQ(keys_of(whole), c.keys) << c.name;
  EXPECT_EQ(whole.cursor, c.cursor) << c.name;
  EXPECT_EQ(whole.slot, c.slot) << c.name;
  // Every cut of a short text; a long one's in steps.
  const std::size_t step = c.text.size() <= 8192 ? 1 : c.text.size() / 16;
  // Both ends are included, so the first or the second chunk can be empty. For the case with a 1
  // MiB cursor, the text is 1,048,641 characters, the step is 65,540, and the loop makes 17 cuts,
  // from 0 to 1,048,640.
  for (std::size_t cut = 0; cut <= c.text.size(); cut += step) {
    const Outcome streamed = read_streamed(c.text, cut);
    // The assertion leaves check at the first cut that differs, which keeps one fault from being
    // reported for every later cut; the caller still goes on to its next case.
    ASSERT_EQ(streamed, whole) << c.name << ", cut at " << cut << ": "
                               << streamed.shape_error.value_or(streamed.content_error.value_or(""));
  }
  // A parsed value reads the same (it cannot carry a repeated key, so only texts that read).
  if (!c.shape_error) {
    ProgramAccountsPageReader reader;
    // Texts whose accounts do not decode come through here too, since only a shape error excludes
    // a text. boost::json::parse throws on malformed JSON, so such a text needs an expected shape
    // error.
    const auto shape = ds::rpc::json::read_value(boost::json::parse(c.text), reader);
    EXPECT_EQ(outcome_of(shape, reader), whole) << c.name;
  }
}

TEST(ProgramAccountsPage, BothFormsInAnyMemberOrder) {
  const std::vector<std::string> two = {kKeyA, kKeyB};
  const std::string page = R"({"accounts":)" + kPageOfTwo + R"(,"paginationKey":)" + kCursor + "}";
  const std::string page_key_first = R"({"paginationKey":)" + kCursor + R"(,"accounts":)" + kPageOfTwo + "}";
  const PageCase cases[] = {
      {"accounts, then cursor", page, {}, {}, two, "c2xvdDo0Mg=="},
      {"cursor, then accounts", page_key_first, {}, {}, two, "c2xvdDo0Mg=="},
      {"the last page", R"({"accounts":)" + kPageOfTwo + R"(,"paginationKey":null})", {}, {}, two},
      {"context, then value",
       R"({"context":)" + kContext + R"(,"value":)" + page + "}",
       {},
       {},
       two,
       "c2xvdDo0Mg==",
       77},
      {"value, then context, cursor first",
       R"({"value":)" + page_key_first + R"(,"context":)" + kContext + "}",
       {},
       {},
       two,
       "c2xvdDo0Mg==",
       77},
      {"the last page with context",
       R"({"context":{"slot":5},"value":{"paginationKey":null,"accounts":)" + kPageOfTwo + "}}",
       {},
       {},
       two,
       {},
       5},
      {"unknown members anywhere are skipped",
       R"({"extra":{"a":[1,{"b":2}]},"context":{"slot":5,"x":[]},"value":{"n":1,"accounts":)" + kPageOfTwo +
           R"(,"more":[[]],"paginationKey":"k","last":null},"z":"z"})",
       {},
       {},
       two,
       "k",
       5},
      {"unknown members in the plain form",
       R"({"a":1,"accounts":[],"b":{"c":[]},"paginationKey":"k","d":null})",
       {},
       {},
       {},
       "k"},
      // A page the filters emptied is not the end: the cursor says whether more follow.
      {"no accounts but a cursor", R"({"accounts":[],"paginationKey":"next"})", {}, {}, {}, "next"},
      {"no accounts but a cursor, with context",
       R"({"context":{"slot":9},"value":{"accounts":[],"paginationKey":"n"}})",
       {},
       {},
       {},
       "n",
       9},
      {"no accounts and the end", R"({"accounts":[],"paginationKey":null})"},
      {"a cursor with escapes", R"({"accounts":[],"paginationKey":"a\"b\\c\u00e9"})", {}, {}, {}, "a\"b\\c\xc3\xa9"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProgramAccountsPage, CursorsThatCannotBeFollowed) {
  const auto plain = [](const std::string& cursor) {
    return R"({"accounts":)" + kPageOfTwo + R"(,"paginationKey":)" + cursor + "}";
  };
  // Puts the cursor ahead of the accounts, the reverse of `plain`, so a bad cursor is met both
  // before and after the list.
  const auto with_context = [](const std::string& cursor) {
    return R"({"context":{"slot":1},"value":{"paginationKey":)" + cursor + R"(,"accounts":[]}})";
  };
  // The limit is inclusive: this length is accepted and returned whole, and one more character is
  // refused.
  const std::string at_limit(ds::rpc::kMaxPaginationKey, 'k');
  const std::string expected = "invalid type: integer `5`, expected a pagination key (string or null)";
  // An absent cursor is an error, while null marks the last page. In the first "given twice" case
  // the earlier value is null, so a repeat must be noticed by the member having been seen, not by
  // a cursor having been stored.
  const PageCase cases[] = {
      {"absent", R"({"accounts":)" + kPageOfTwo + "}", "missing field `paginationKey`"},
      {"absent under value", R"({"context":{"slot":1},"value":{"accounts":[]}})", "missing field `paginationKey`"},
      {"a number", plain("5"), expected},
      {"a number under value", with_context("5"), expected},
      {"a boolean", plain("true"), "invalid type: boolean `true`, expected a pagination key (string or null)"},
      {"an array", plain("[\"k\"]"), "invalid type: sequence, expected a pagination key (string or null)"},
      {"an object", plain("{}"), "invalid type: map, expected a pagination key (string or null)"},
      {"empty", plain("\"\""), "an empty pagination key"},
      {"at the length limit", plain('"' + at_limit + '"'), {}, {}, {kKeyA, kKeyB}, at_limit},
      {"past the length limit", plain('"' + at_limit + "k\""), "a pagination key longer than 1 KiB"},
      {"far past the length limit", with_context('"' + std::string(1 << 20, 'k') + '"'),
       "a pagination key longer than 1 KiB"},
      {"given twice", R"({"paginationKey":null,"accounts":[],"paginationKey":"k"})", "duplicate field `paginationKey`"},
      {"given twice under value", R"({"context":{"slot":1},"value":{"paginationKey":"k","paginationKey":"k"}})",
       "duplicate field `paginationKey`"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProgramAccountsPage, ShapeFailuresNameWhatIsWrong) {
  // A valid page, so that in the cases built around it the failure can come only from the
  // surrounding members.
  const std::string page = R"({"accounts":[],"paginationKey":null})";
  // The first known member settles the form, and a member of the other form is then refused by
  // name. With no known member the plain form is assumed, so {} lacks `accounts`, which is
  // reported ahead of the equally absent cursor.
  const PageCase cases[] = {
      {"null", "null", "invalid type: null, expected a page of program accounts"},
      {"a bare list", kPageOfTwo, "invalid type: sequence, expected a page of program accounts"},
      {"empty object", "{}", "missing field `accounts`"},
      {"only a cursor", R"({"paginationKey":"k"})", "missing field `accounts`"},
      {"only unknown members", R"({"x":1})", "missing field `accounts`"},
      {"context without value", R"({"context":{"slot":1}})", "missing field `value`"},
      {"value without context", R"({"value":)" + page + "}", "missing field `context`"},
      {"value that is a list", R"({"context":{"slot":1},"value":[]})",
       "invalid type: sequence, expected a page of program accounts"},
      {"value without accounts", R"({"context":{"slot":1},"value":{"paginationKey":null}})",
       "missing field `accounts`"},
      {"context without slot", R"({"context":{},"value":)" + page + "}", "missing field `slot`"},
      {"accounts given twice", R"({"accounts":[],"paginationKey":null,"accounts":[]})", "duplicate field `accounts`"},
      {"accounts given twice under value",
       R"({"context":{"slot":1},"value":{"accounts":[],"accounts":[],"paginationKey":null}})",
       "duplicate field `accounts`"},
      {"context given twice", R"({"context":{"slot":1},"value":)" + page + R"(,"context":{"slot":1}})",
       "duplicate field `context`"},
      {"value given twice", R"({"context":{"slot":1},"value":)" + page + R"(,"value":)" + page + "}",
       "duplicate field `value`"},
      {"plain members, then context", R"({"accounts":[],"context":{"slot":1},"paginationKey":null})",
       "unexpected field `context` beside `accounts`"},
      {"context, then plain members", R"({"context":{"slot":1},"paginationKey":null,"value":)" + page + "}",
       "unexpected field `paginationKey` beside `context`"},
      {"accounts that are not a list", R"({"accounts":{},"paginationKey":null})",
       "invalid type: map, expected a sequence"},
      {"an account of the wrong shape", R"({"accounts":[{"pubkey":")" + kKeyA + R"("}],"paginationKey":null})",
       "missing field `account`"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProgramAccountsPage, AccountsThatDoNotDecodeAreReportedAfterTheShape) {
  // In the first case the good account before the short address is not expected in the outcome, as
  // a content error leaves the list empty. "AQJ=" has the right alphabet and padding, but its last
  // digit carries bits beyond the two decoded bytes; the canonical spelling would be "AQI=".
  const PageCase cases[] = {
      {"a short address",
       R"({"accounts":[)" + keyed(kKeyA, 1) + "," + keyed(kShortKey, 2) + R"(],"paginationKey":"k"})",
       {},
       "Pubkey"},
      {"bad data, with context",
       R"({"context":{"slot":1},"value":{"accounts":[)" + keyed(kKeyA, 1, "AQJ=") + R"(],"paginationKey":null}})",
       {},
       "Account from rpc"},
      // The shape is checked to the end: a later shape failure wins.
      {"a short address, then a bad cursor", R"({"accounts":[)" + keyed(kShortKey, 1) + R"(],"paginationKey":5})",
       "invalid type: integer `5`, expected a pagination key (string or null)"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProgramAccountsPage, AResetReaderReadsTheNextPage) {
  ProgramAccountsPageReader reader;
  // This page sets a context, a cursor and two accounts, none of them taken before the reset. The
  // next page has none of the three, so anything left over would show in the checks after it.
  ASSERT_TRUE(ds::rpc::json::read_text(
                  R"({"context":{"slot":3},"value":{"accounts":)" + kPageOfTwo + R"(,"paginationKey":"k"}})", reader)
                  .has_value());
  reader.reset();
  ASSERT_TRUE(ds::rpc::json::read_text(R"({"accounts":[],"paginationKey":null})", reader).has_value());
  EXPECT_FALSE(reader.had_context());
  EXPECT_EQ(reader.pagination_key(), std::nullopt);
  EXPECT_TRUE(reader.take_result()->empty());
  // Reset, it has read nothing again: no page, not an empty one.
  reader.reset();
  EXPECT_EQ(reader.take_result().error().message(), ds::rpc::kNoWholeResult);
}

}  // namespace
