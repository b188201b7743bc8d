// The reply parser's account of a body that ends too soon: valid as far as it goes, or not JSON.
#include "rpc/http/reply_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ds::rpc {
namespace {

class NullResult final : public ResultReader {
 public:
  json::Status on_event(const json::Event&, std::string&) override { return json::Status::More; }
};

TEST(ReplyParserTest, ABodyThatStopsShortIsToldFromOneThatIsWrong) {
  struct Case {
    const char* name;
    std::string body;
    bool ended_early;
  };
  const Case cases[] = {
      {"cut inside the result", R"({"jsonrpc":"2.0","result":{"accounts":[{"pubkey":"ab)", true},
      {"cut after a member", R"({"jsonrpc":"2.0",)", true},
      {"cut after the first brace", "{", true},
      {"cut inside a number", R"({"id":12)", true},
      {"empty", "", false},
      {"not JSON", "<html>", false},
      {"wrong past the cut", R"({"jsonrpc":"2.0",])", false},
  };
  for (const auto& c : cases) {
    NullResult result;
    ReplyParser parser(result);
    (void)parser.write(c.body);
    EXPECT_FALSE(parser.finish().has_value()) << c.name;
    EXPECT_EQ(parser.ended_early(), c.ended_early) << c.name;
  }
}

}  // namespace
}  // namespace ds::rpc
