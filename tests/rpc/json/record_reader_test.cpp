// The record reader on a record of its own: what reads, and each refusal with its message.
#include "rpc/json/record_reader.hpp"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "rpc/json/sax_handler.hpp"

namespace ds::rpc::json {
namespace {

// The `false` beside `note` makes it optional, while `name` and `size` must be present. With the
// trailing arguments left at their defaults, this shape reads arrays as well as objects and counts
// surplus array values before it refuses them, as the cases below show.
constexpr RecordShape<3> kCounted{"struct Sample", {{{"name"}, {"size"}, {"note", false}}}};
// Same members, but the first value past the third ends the read, so the message carries no
// length.
constexpr RecordShape<3> kRefused{"struct Sample", {{{"name"}, {"size"}, {"note", false}}}, true, Surplus::Refused};
// The trailing `false` turns the array form off: `["ab",3,7]` is then a wrong type, not a record.
constexpr RecordShape<3> kObjectOnly{"struct Sample", {{{"name"}, {"size"}, {"note", false}}}, false};

struct Sample {
  std::string name;
  std::uint64_t size = 0;
  // Empty stands both for an absent member and for an explicit null; the two cannot be told apart
  // afterwards.
  std::optional<std::uint64_t> note;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The shape is passed by reference as a template argument, which needs an object with static
// storage, hence the namespace-scope constants above.
template <const auto& Shape>
class SampleReader {
 public:
  // `record_` handles the framing and calls back with the position of the member in the shape's
  // declared order, so the switch must follow that order: 0 is `name`, 1 is `size`, the rest is
  // `note`. The same numbers serve an object in any key order and an array read by position.
  Status on_event(const Event& e, std::string& error) {
    return record_.on_event(e, error, [this](std::size_t member, const Event& ev, std::string& err) {
      switch (member) {
        case 0: return append_string(ev, sample.name, err);
        case 1: return read_u64(ev, sample.size, err);
        default: return read_optional_u64(ev, sample.note, err);
      }
    });
  }
  // Both halves have to be cleared together: `record_` tracks how far the record got and which
  // members it met, while `sample` may already hold values stored before a failure.
  void reset() {
    record_.reset();
    sample = {};
  }
  Sample sample;

 private:
  RecordReader<Shape> record_;
};

// The sample read from `text`, or the reader's message.
template <const auto& Shape>
std::variant<Sample, std::string> read(const std::string& text) {
  // A fresh reader for each text, so no state passes from one case to the next and no `reset()` is
  // needed.
  SampleReader<Shape> reader;
  const auto read = read_text(text, reader);
  if (!read) return read.error().message();
  return reader.sample;
}

enum class Form { Counted, Refused, ObjectOnly };

struct RecordCase {
  const char* name;
  Form form;
  std::string text;
  std::variant<Sample, std::string> expected;
};

class RecordReaderTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReaderTest, ReadsOrRefuses) {
  const auto& c = GetParam();
  // The shape is a compile-time argument, so the runtime `form` has to be mapped to one of three
  // instantiations here.
  switch (c.form) {
    case Form::Counted: EXPECT_EQ(read<kCounted>(c.text), c.expected); break;
    case Form::Refused: EXPECT_EQ(read<kRefused>(c.text), c.expected); break;
    case Form::ObjectOnly: EXPECT_EQ(read<kObjectOnly>(c.text), c.expected); break;
  }
}

const Sample kAb{"ab", 3, std::nullopt};
const Sample kAbNoted{"ab", 3, 7};

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReaderTest,
    ::testing::Values(
        RecordCase{"Object", Form::Counted, R"({"name":"ab","size":3})", kAb},
        RecordCase{"ObjectInAnyOrderWithTheOptionalMember", Form::Counted, R"({"note":7,"size":3,"name":"ab"})",
                   kAbNoted},
        RecordCase{"OptionalMemberNull", Form::Counted, R"({"name":"ab","size":3,"note":null})", kAb},
        RecordCase{"UnknownMembersSkippedWhateverTheirShape", Form::Counted,
                   R"({"x":{"name":"no","y":[1,{"size":9}]},"name":"ab","z":"s","size":3,"w":[]})", kAb},
        RecordCase{"Array", Form::Counted, R"(["ab",3,7])", kAbNoted},
        RecordCase{"ArrayWithNullForTheOptionalMember", Form::Refused, R"(["ab",3,null])", kAb},
        RecordCase{"KeysAreCaseSensitive", Form::Counted, R"({"Name":"x","name":"ab","size":3})", kAb},
        RecordCase{"DuplicateMember", Form::Counted, R"({"name":"ab","size":3,"name":"cd"})",
                   std::string("duplicate field `name`")},
        RecordCase{"DuplicateOptionalMember", Form::Counted, R"({"note":null,"name":"ab","size":3,"note":1})",
                   std::string("duplicate field `note`")},
        RecordCase{"FirstMissingMemberInDeclaredOrder", Form::Counted, R"({"note":1})",
                   std::string("missing field `name`")},
        RecordCase{"MissingLaterMember", Form::Counted, R"({"name":"ab"})", std::string("missing field `size`")},
        RecordCase{"MemberOfTheWrongType", Form::Counted, R"({"name":"ab","size":"3"})",
                   std::string("invalid type: string \"3\", expected u64")},
        RecordCase{"NeitherObjectNorArray", Form::Counted, "5",
                   std::string("invalid type: integer `5`, expected struct Sample")},
        RecordCase{"ArrayTooShort", Form::Counted, R"(["ab",3])",
                   std::string("invalid length 2, expected struct Sample with 3 elements")},
        RecordCase{"ArrayTooLongCountsEverySurplusValue", Form::Counted, R"(["ab",3,null,[1,[2]],{"a":1},4])",
                   std::string("invalid length 6, expected struct Sample with 3 elements")},
        RecordCase{"ArrayTooLongRefusedAtOnce", Form::Refused, R"(["ab",3,null,[1,[2]],4])",
                   std::string("invalid length, expected struct Sample with 3 elements")},
        RecordCase{"ArrayTooShortWhenRefusingSurplus", Form::Refused, R"([])",
                   std::string("invalid length 0, expected struct Sample with 3 elements")},
        RecordCase{"ObjectOnlyTakesAnObject", Form::ObjectOnly, R"({"size":3,"name":"ab"})", kAb},
        RecordCase{"ObjectOnlyRefusesAnArray", Form::ObjectOnly, R"(["ab",3,7])",
                   std::string("invalid type: sequence, expected struct Sample")}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(RecordReader, EveryChunkBoundaryGivesTheSameRecord) {
  const std::string text = R"({"skip":{"a":["x",{"b":"y"}]},"name":"a long enough name","size":18446744073709551615})";
  // Both ends are included: cut 0 gives an empty first chunk, and a cut at the full size gives an
  // empty last one.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SampleReader<kCounted> reader;
    // The handler passes events on to `reader` itself, which is why the sample can be read from it
    // afterwards; `reader` is declared first so that it outlives the parser.
    boost::json::basic_parser<SaxHandler<SampleReader<kCounted>>> parser(reader_parse_options(), reader);
    boost::json::error_code ec;
    // `true` says that more text follows, so a chunk ending inside a string, number or key is not
    // an error.
    parser.write_some(true, text.data(), cut, ec);
    ASSERT_FALSE(ec) << cut;
    // `false` marks the end of the text. This call is needed even with no bytes left, since it is
    // what completes the parse.
    parser.write_some(false, text.data() + cut, text.size() - cut, ec);
    ASSERT_FALSE(ec) << cut << ": " << parser.handler().error();
    EXPECT_EQ(reader.sample, (Sample{"a long enough name", 18446744073709551615ull, std::nullopt})) << cut;
  }
}

TEST(RecordReader, ResetReadsTheNextRecordAfterAFailedOne) {
  SampleReader<kCounted> reader;
  // The failure comes at the second `name`, after "ab" was stored and the member was marked as
  // met. Both would still be there for the next record without the `reset()` below.
  ASSERT_FALSE(read_text(R"({"name":"ab","name":"cd"})", reader).has_value());
  reader.reset();
  ASSERT_TRUE(read_text(R"(["ab",3,7])", reader).has_value());
  EXPECT_EQ(reader.sample, kAbNoted);
}

}  // namespace
}  // namespace ds::rpc::json
