#include "common/error.hpp"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(ErrorTest, ContextBecomesTheOutermostMessage) {
  const Error error = Error("connection refused").context("http transport").context("failed to fetch");
  EXPECT_EQ(error.message(), "failed to fetch");
  EXPECT_EQ(error.cause_count(), 2u);
  EXPECT_EQ(error.chain(), (std::vector<std::string>{"failed to fetch", "http transport", "connection refused"}));
}

TEST(ErrorTest, ReportFormats) {
  struct Case {
    const char* name;
    Error error;
    std::string report;
  };
  const Case cases[] = {
      {"no cause", Error("boom"), "Error: boom\n"},
      {"one cause indented four spaces", Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {"several causes numbered from 0", Error("c").context("b").context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {"more lines of a numbered cause indented seven spaces",
       Error("x").context("RPC response error -32002: m; 2 log messages:\n  one\n  two\n").context("outer"),
       "Error: outer\n\nCaused by:\n    0: RPC response error -32002: m; 2 log messages:\n         one\n         two\n"
       "       \n    1: x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report) << c.name;
}

}  // namespace
}  // namespace ds
