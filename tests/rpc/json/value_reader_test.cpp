// The value reader builds what boost::json::parse builds, however the text is cut into chunks.
#include "rpc/json/value_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "rpc/json/sax_handler.hpp"

namespace ds::rpc::json {
namespace {

TEST(ValueReader, BuildsWhatTheParserBuildsAtEveryChunkBoundary) {
  // The numbers sit on the edges between kinds: 18446744073709551615 is the largest unsigned
  // 64-bit value, and the next one no longer fits an integer.
  const std::vector<std::string> texts = {
      R"({"a":[1,-2,3.5,-0,18446744073709551615,18446744073709551616,true,false,null],"b":{"c":{}},"d":[]})",
      R"([["x\u0041\n",{"k\"ey":"v"}],[],[[{}]],"long enough to be cut anywhere in it"])",
      R"({"dup":1,"other":2,"dup":[3]})",  // the last of a repeated key wins, in the first one's place
      R"("just a string")",
      "-0",
      "null",
  };
  for (const auto& text : texts) {
    const boost::json::value expected = boost::json::parse(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ValueReader reader;
      boost::json::basic_parser<SaxHandler<ValueReader>> parser(reader_parse_options(), reader);
      boost::json::error_code ec;
      parser.write_some(true, text.data(), cut, ec);
      ASSERT_FALSE(ec) << text << " cut at " << cut;
      // A bare number such as `-0` has no closing character, so its end is known just here, when
      // the parser is told that no more text follows.
      parser.write_some(false, text.data() + cut, text.size() - cut, ec);
      ASSERT_FALSE(ec) << text << " cut at " << cut;
      ASSERT_TRUE(parser.handler().done());
      const boost::json::value built = reader.take();
      EXPECT_EQ(built, expected) << text << " cut at " << cut;
      // Equality of Boost.JSON objects ignores member order, so the serialized texts are compared
      // too. That is what checks the place of the repeated key: `dup` must come before `other`.
      EXPECT_EQ(boost::json::serialize(built), boost::json::serialize(expected)) << text << " cut at " << cut;
    }
  }
}

TEST(ValueReader, ReadsOneValueAfterAnother) {
  // One reader serves both texts without a `reset()`: a value that was completed and taken leaves
  // nothing behind for the next.
  ValueReader reader;
  ASSERT_TRUE(read_text(R"({"a":[1,2]})", reader).has_value());
  EXPECT_EQ(reader.take(), boost::json::parse(R"({"a":[1,2]})"));
  ASSERT_TRUE(read_text(R"(["b"])", reader).has_value());
  EXPECT_EQ(reader.take(), boost::json::parse(R"(["b"])"));
}

TEST(ValueReader, ResetDropsAValueLeftPartWay) {
  ValueReader reader;
  std::string error;
  // Two openings without an end leave an array with an object inside it unfinished, and `More`
  // confirms that the value is still open. Without the `reset()` below, the next text would land
  // inside them.
  for (const auto kind : {EventKind::ArrayBegin, EventKind::ObjectBegin}) {
    EXPECT_EQ(reader.on_event(Event{kind}, error), Status::More);
  }
  reader.reset();
  ASSERT_TRUE(read_text("[7]", reader).has_value());
  EXPECT_EQ(reader.take(), boost::json::parse("[7]"));
}

// The size counted: 32 bytes per value and key, plus the text of strings and keys.
TEST(ValueReader, RefusesAValueBeyondItsSizeAndNotBefore) {
  struct Case {
    const char* text;
    std::size_t size;
  };
  // For `[1,2]` the array and its two numbers give 3 × 32 = 96. For `{"key":[true]}` the object is
  // 32, the key 32 + 3, the array 32 and the boolean 32, 131 in all. The escape in the last text
  // counts as the one byte it decodes to, so "abc" adds 3.
  const Case cases[] = {
      {"null", 32},
      {R"("abcd")", 36},
      {"[1,2]", 96},
      {R"({"key":[true]})", 32 + 35 + 32 + 32},
      {R"(["ab\u0063"])", 32 + 35},
  };
  for (const auto& c : cases) {
    // A limit equal to the size must still pass, while one byte less, 95 for `[1,2]`, must fail.
    ValueReader fits(c.size);
    EXPECT_TRUE(read_text(c.text, fits).has_value()) << c.text;
    EXPECT_EQ(fits.take(), boost::json::parse(c.text)) << c.text;
    ValueReader refuses(c.size - 1);
    const auto read = read_text(c.text, refuses);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), "JSON value larger than " + std::to_string(c.size - 1) + " bytes");
  }
  // Each value is counted afresh: a reader reused for a second value has its whole size again.
  ValueReader reused(96);
  // Counted together the two values would come to 192, twice the limit. There is no `take()` in
  // between, so starting a new value is enough to restart the count.
  ASSERT_TRUE(read_text("[1,2]", reused).has_value());
  EXPECT_TRUE(read_text("[3,4]", reused).has_value());
  EXPECT_EQ(kMaxKeptValueBytes, std::size_t{256} << 10);
}

}  // namespace
}  // namespace ds::rpc::json
