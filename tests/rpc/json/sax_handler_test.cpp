// The parser handler's limit on strings and keys, as a text arrives in chunks and as an in-memory
// value is replayed.
#include "rpc/json/sax_handler.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "rpc/json/value_reader.hpp"
#include "support/streamed_read.hpp"

namespace ds::rpc::json {
namespace {

// A small limit keeps the texts short enough to try at each cut. The message below states the same
// number, so the two must change together.
constexpr std::size_t kEight = 8;
const std::string kTooLong = "a string or key longer than 8 bytes";

// What reading `text` cut at `cut` gives: empty when it reads, else the failure's message.
std::string read_cut(const std::string& text, std::size_t cut) {
  ValueReader reader;
  boost::json::basic_parser<SaxHandler<ValueReader, kEight>> parser(reader_parse_options(), reader);
  const auto read = ds::testing::write_in_two_chunks(parser, text, cut);
  return read.ec ? parser.handler().failure(read.ec).message() : std::string();
}

TEST(SaxHandlerLimits, StringsAndKeysEndTheParseJustBeyondTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"string at the limit", R"(["12345678"])", true},
      {"string beyond", R"(["123456789"])", false},
      {"key at the limit", R"({"12345678":1})", true},
      {"key beyond", R"({"123456789":1})", false},
      {"escapes count once unescaped", R"(["\u0031\u0032\u0033\u0034\u0035\u0036\u0037\u0038"])", true},
      {"escapes beyond", R"(["\u0031\u0032\u0033\u0034\u0035\u0036\u0037\u0038\n"])", false},
      {"a long string deep inside", R"({"a":[{"b":"12345678"},{"c":"1234567890123"}]})", false},
      {"numbers are no strings", "[123456789012345678]", true},
  };
  for (const auto& c : cases) {
    // The length has to add up across chunks. `["123456789"]` cut at 6 delivers four digits and
    // then five, neither above 8, but 9 together.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(read_cut(c.text, cut), c.reads ? "" : kTooLong) << c.name << ", cut at " << cut;
    }
    ValueReader reader;
    // Here the text is parsed whole first and its value replayed, with the limit given as a
    // runtime argument instead of a template one. The outcome and message must match those of the
    // chunked parse.
    const auto replayed = read_value(boost::json::parse(c.text), reader, kEight);
    EXPECT_EQ(replayed.has_value(), c.reads) << c.name;
    if (!replayed) {
      EXPECT_EQ(replayed.error().message(), kTooLong) << c.name;
    }
  }
}

TEST(SaxHandlerLimits, TheDefaultTakesTheBase64TextOfTheLargestAccount) {
  // 10 MiB of data are 13,981,016 characters of base64.
  EXPECT_GE(kMaxStringBytes, std::size_t{13'981'016});
  // Together with the check above, this keeps the limit between the 4 × ceil(10,485,760 / 3) =
  // 13,981,016 characters needed and 14 MiB.
  EXPECT_LE(kMaxStringBytes, std::size_t{14} << 20);
  // One byte beyond the limit; the quotes are syntax and do not count.
  const std::string text = "\"" + std::string(kMaxStringBytes + 1, 'A') + "\"";
  SkipValue reader;
  const auto read = read_text(text, reader);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), string_too_long_message(kMaxStringBytes));
}

}  // namespace
}  // namespace ds::rpc::json
