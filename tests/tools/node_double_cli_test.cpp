#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::filesystem::remove(path);
  return text.str();
}

// With nothing kept (--cache-mib 0) the reply is written whole all the same, and the expected rows
// file holds one row per mint between the binary COPY header and trailer.
TEST(NodeDoubleCli, WritesTheReplyAndPrintsTheDataBytesWithoutListening) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto body_path = dir / ("node_double_body_" + std::to_string(::getpid()));
  const auto expected_path = dir / ("node_double_expected_" + std::to_string(::getpid()));
  const auto result = ds::testing::run_process({DS_NODE_DOUBLE_BIN, "--accounts", "10", "--form", "bare", "--no-listen",
                                                "--print-data-bytes", "--cache-mib", "0", "--write-body",
                                                body_path.string(), "--write-expected", expected_path.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "account data bytes: 6000\n");
  EXPECT_NE(result.err.find("node_double: 10 expected rows written to " + expected_path.string() + "\n"),
            std::string::npos)
      << result.err;

  const auto reply = boost::json::parse(read_whole(body_path)).as_object();
  EXPECT_EQ(reply.at("id"), 0);
  EXPECT_EQ(reply.at("result").as_array().size(), 10U);

  const std::string rows = read_whole(expected_path);
  ASSERT_GT(rows.size(), 21U);
  EXPECT_EQ(rows.substr(0, 11), std::string_view("PGCOPY\n\377\r\n\0", 11));
  EXPECT_EQ(rows.substr(rows.size() - 2), "\377\377");
}

TEST(NodeDoubleCli, RejectsSharesAddingUpToMoreThanOne) {
  const auto result = ds::testing::run_process(
      {DS_NODE_DOUBLE_BIN, "--non-mint-share", "0.6", "--malformed-share", "0.5", "--no-listen"});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("more than 1"), std::string::npos) << result.err;
}

// Starts the server, reads its first output line, connects, and stops it with SIGTERM.
TEST(NodeDoubleCli, AnnouncesItsPortFirstAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(DS_NODE_DOUBLE_BIN, DS_NODE_DOUBLE_BIN, "--accounts", "3", "--print-data-bytes", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::FILE* stream = ::fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  std::smatch match;
  const std::string first(line);
  ASSERT_TRUE(std::regex_match(first, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"))) << first;
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "account data bytes: 1800\n");

  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(match[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(socket);

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(stream);
}

}  // namespace
