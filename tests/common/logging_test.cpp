#include "common/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace ds::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilterTest, Directives) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum expected;
  };
  const Case cases[] = {
      {"", "backfill_mint_accounts", level_enum::err},
      {"nonsense", "backfill_mint_accounts", level_enum::err},
      {"info", "backfill_mint_accounts", level_enum::info},
      {"warn", "anything", level_enum::warn},
      {"backfill_mint_accounts=info", "backfill_mint_accounts", level_enum::info},
      {"backfill_mint_accounts=info", "other", level_enum::err},
      {"backfill_mint_accounts=info", "backfill_mint_accounts::pg_pool", level_enum::info},
      {"backfill_mint_accounts=info", "backfill_mint_accountsx", level_enum::err},
      {"warn,palvex_rpc_client::http_sender=debug", "palvex_rpc_client::http_sender", level_enum::debug},
      {"warn,palvex_rpc_client::http_sender=debug", "palvex_rpc_client", level_enum::warn},
      {"a=debug,a::b=off", "a::b::c", level_enum::off},
      {"a::b=off,a=debug", "a::b", level_enum::off},
      {" info , bogus=loud ", "x", level_enum::info},
      {"off", "x", level_enum::off},
      {"trace", "x", level_enum::trace},
      {"error", "x", level_enum::err},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.filter).level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
}

class LoggingTest : public ::testing::Test {
 protected:
  void install(std::string_view filter, bool color) {
    uninstall_logging_for_tests();
    LogSettings settings{LogFilter::parse(filter), color, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)};
    ASSERT_TRUE(install_logging(std::move(settings)).has_value());
  }
  void TearDown() override { uninstall_logging_for_tests(); }
  std::ostringstream out_;
};

TEST_F(LoggingTest, LineFormatWithoutColour) {
  install("info", false);
  logger("backfill_mint_accounts")->info("Fetched {} program accounts", 3);
  logger("backfill_mint_accounts")->warn("failed processing account: x");
  logger("backfill_mint_accounts")->debug("not shown");
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO backfill_mint_accounts: Fetched 3 program accounts
\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN backfill_mint_accounts: failed processing account: x
)");
  EXPECT_TRUE(std::regex_match(out_.str(), line)) << out_.str();
}

TEST_F(LoggingTest, ColourCodesWrapTheLevel) {
  install("info", true);
  logger("t")->info("m");
  EXPECT_NE(out_.str().find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("m\n"), std::string::npos);
}

TEST_F(LoggingTest, DefaultFilterIsSilentBelowError) {
  install("", false);
  logger("backfill_mint_accounts")->warn("hidden");
  logger("backfill_mint_accounts")->info("hidden");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(LoggingTest, SecondInstallFails) {
  install("info", false);
  EXPECT_FALSE(install_logging(LogSettings{}).has_value());
}

// Standard output as `| head` leaves it: once a line meets a reader that has gone, the log stays
// silent even where a later line could be written.
TEST(StdoutLogTest, AReaderThatHasGoneEndsTheLogNotTheProcess) {
  const auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  std::FILE* file = std::tmpfile();
  int broken[2];
  ASSERT_EQ(::pipe(broken), 0);
  ::close(broken[0]);

  uninstall_logging_for_tests();
  ASSERT_TRUE(install_logging(LogSettings{LogFilter::parse("info"), false, nullptr}).has_value());
  ::dup2(::fileno(file), STDOUT_FILENO);
  logger("t")->info("written");
  ::dup2(broken[1], STDOUT_FILENO);
  logger("t")->info("meets the closed pipe");
  ::dup2(::fileno(file), STDOUT_FILENO);
  logger("t")->info("after the reader has gone");
  uninstall_logging_for_tests();

  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(broken[1]);
  std::signal(SIGPIPE, previous_handler);
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(file);
  EXPECT_NE(text.find("INFO t: written\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("reader"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace ds::log
