#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/sanitizers.hpp"

namespace {

// Deletes the file after reading it, so a path can be read once. Binary mode matters for the rows
// file, whose bytes must come through unchanged.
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
  // The process id in both names keeps test processes running at the same time out of each other's
  // files.
  const auto body_path = dir / ("node_double_body_" + std::to_string(::getpid()));
  const auto expected_path = dir / ("node_double_expected_" + std::to_string(::getpid()));
  const auto result = ds::testing::run_process({DS_NODE_DOUBLE_BIN, "--accounts", "10", "--form", "bare", "--no-listen",
                                                "--print-data-bytes", "--cache-mib", "0", "--write-body",
                                                body_path.string(), "--write-expected", expected_path.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // 10 accounts of 600 bytes each; the 3 accounts of the serving test below give 1800.
  EXPECT_EQ(result.out, "account data bytes: 6000\n");
  EXPECT_NE(result.err.find("node_double: 10 expected rows written to " + expected_path.string() + "\n"),
            std::string::npos)
      << result.err;

  const auto reply = boost::json::parse(read_whole(body_path)).as_object();
  EXPECT_EQ(reply.at("id"), 0);
  EXPECT_EQ(reply.at("result").as_array().size(), 10U);

  const std::string rows = read_whole(expected_path);
  // A binary COPY header takes 19 bytes (11 of signature, 4 of flags, 4 of extension length) and
  // the trailer 2, so more than 21 means that there is row data.
  ASSERT_GT(rows.size(), 21U);
  // The explicit length of 11 takes in the signature's final NUL, at which a view made from the
  // plain literal would stop.
  EXPECT_EQ(rows.substr(0, 11), std::string_view("PGCOPY\n\377\r\n\0", 11));
  EXPECT_EQ(rows.substr(rows.size() - 2), "\377\377");
}

// The rows a paged fetch must leave: fewer with --expected-changed-since, as many (other bytes)
// with repeats, which keep the later state of an address.
TEST(NodeDoubleCli, WritesTheRowsOfAPagedFetch) {
  const auto path = std::filesystem::temp_directory_path() / ("node_double_paged_rows_" + std::to_string(::getpid()));
  const auto rows_of = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {DS_NODE_DOUBLE_BIN, "--accounts", "200", "--no-listen", "--slot", "5000",
                                     "--write-expected", path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto result = ds::testing::run_process(args);
    EXPECT_EQ(result.status, 0) << result.err;
    std::smatch match;
    EXPECT_TRUE(std::regex_search(result.err, match, std::regex(R"(node_double: (\d+) expected rows written)")))
        << result.err;
    return std::pair{match.empty() ? 0 : std::stoul(match[1]), read_whole(path)};
  };
  const auto [all, all_rows] = rows_of({});
  EXPECT_EQ(all, 200U);
  // Write slots spread over 4001..5000 (the last one is --slot's unless given).
  const auto [recent, recent_rows] = rows_of({"--expected-changed-since", "4501"});
  EXPECT_GT(recent, 60U);
  EXPECT_LT(recent, 140U);
  const auto [none, none_rows] = rows_of({"--expected-changed-since", "5001"});
  EXPECT_EQ(none, 0U);
  const auto [narrow, narrow_rows] =
      rows_of({"--last-write-slot", "900", "--write-slot-span", "10", "--expected-changed-since", "895"});
  EXPECT_GT(narrow, 80U);
  EXPECT_LT(narrow, 160U);
  const auto [repeated, repeated_rows] = rows_of({"--expected-page-size", "10", "--repeat-every-pages", "1"});
  EXPECT_EQ(repeated, 200U);
  EXPECT_NE(repeated_rows, all_rows);
  const auto [unrepeated, unrepeated_rows] = rows_of({"--expected-page-size", "10"});
  EXPECT_EQ(unrepeated_rows, all_rows);

  EXPECT_NE(ds::testing::run_process({DS_NODE_DOUBLE_BIN, "--expected-page-size", "10", "--no-listen"}).status, 0);
  EXPECT_NE(ds::testing::run_process({DS_NODE_DOUBLE_BIN, "--paged", "maybe", "--no-listen"}).status, 0);
}

TEST(NodeDoubleCli, RejectsSharesAddingUpToMoreThanOne) {
  // 0.6 + 0.5 = 1.1, though each share is valid alone.
  const auto result = ds::testing::run_process(
      {DS_NODE_DOUBLE_BIN, "--non-mint-share", "0.6", "--malformed-share", "0.5", "--no-listen"});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("more than 1"), std::string::npos) << result.err;
}

// A node_double process, started with `args`, that has announced its port.
struct ServingDouble {
  // Stays -1 when the pipe or the fork fails; port stays 0 when no valid first line comes. Callers
  // assert both before going on.
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::FILE* out = nullptr;  // what it prints after the first line
};

ServingDouble start_double(std::vector<const char*> args) {
  ServingDouble node;
  int out[2];
  if (::pipe(out) != 0) return node;
  // execv wants the program name first and a null pointer last.
  args.insert(args.begin(), DS_NODE_DOUBLE_BIN);
  args.push_back(nullptr);
  node.pid = ::fork();
  if (node.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execv(DS_NODE_DOUBLE_BIN, const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so a child that dies before printing makes fgets return
  // null instead of blocking.
  node.out = ::fdopen(out[0], "r");
  char line[256] = {};
  std::smatch match;
  if (node.pid > 0 && std::fgets(line, sizeof line, node.out) != nullptr) {
    const std::string first(line);
    EXPECT_TRUE(std::regex_match(first, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"))) << first;
    if (!match.empty()) node.port = static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  return node;
}

// The caller owns the returned descriptor and closes it, even after a failed connect, which is
// only recorded.
int connect_to(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return socket;
}

// Stops it with SIGTERM: it ends with status 0.
void stop_double(ServingDouble& node) {
  ::kill(node.pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(node.pid, &status, 0), node.pid);
  // False if the signal itself killed the process, so a SIGTERM that was not handled fails here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(node.out);
}

// Sends one JSON-RPC request on a new connection and reads until the server ends it: what came, and
// the errno of a connection that ended in a reset (0 for an orderly end).
std::pair<std::string, int> exchange_once(std::uint16_t port, const std::string& body) {
  const int socket = connect_to(port);
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::write(socket, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string received;
  char buffer[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(socket, buffer, sizeof buffer);
    if (n < 0) error = errno;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(socket);
  return {received, error};
}

std::string page_request(const std::string& config) {
  return R"({"jsonrpc":"2.0","id":3,"method":"getProgramAccountsV2","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",)" +
         config + "]}";
}

// The page result of a 200 answer.
boost::json::object page_of(const std::string& answer) {
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer.substr(0, 200);
  const auto body = answer.find("\r\n\r\n");
  // Pages come in chunks: the one chunk of a short page lies between its size line and the last chunk.
  const auto first_line = answer.find("\r\n", body + 4);
  const auto end = answer.rfind("\r\n0\r\n\r\n");
  return boost::json::parse(answer.substr(first_line + 2, end - first_line - 2)).at("result").as_object();
}

// --reset K resets the first K connections; pages follow, with repeats when asked; --paged
// refuses the method, --refuse-pages refuses the query in a provider's words, --cursor-cycle leads
// the walk round.
TEST(NodeDoubleCli, ResetsServesPagesAndRefusesThemAsAsked) {
  auto node = start_double({"--accounts", "20", "--reset", "1", "--repeat-every-pages", "1"});
  ASSERT_NE(node.port, 0);
  const auto [nothing, reset] = exchange_once(node.port, page_request(R"({"limit":5})"));
  EXPECT_EQ(nothing, "");
  EXPECT_EQ(reset, ECONNRESET);
  const auto first = page_of(exchange_once(node.port, page_request(R"({"limit":5})")).first);
  const auto& cursor = first.at("paginationKey");
  ASSERT_TRUE(cursor.is_string());
  const auto second = page_of(exchange_once(node.port, page_request(R"({"limit":5,"paginationKey":")" +
                                                                    std::string(cursor.as_string()) + R"("})"))
                                  .first);
  EXPECT_EQ(second.at("accounts").at(0).at("pubkey"), first.at("accounts").at(4).at("pubkey"));
  EXPECT_NE(second.at("accounts").at(0).at("account").at("data"), first.at("accounts").at(4).at("account").at("data"));
  stop_double(node);

  auto refusing = start_double({"--accounts", "3", "--paged", "http-501"});
  ASSERT_NE(refusing.port, 0);
  const auto [answer, error] = exchange_once(refusing.port, page_request("{}"));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0U) << answer;
  EXPECT_NE(answer.find("\r\n\r\nmethod getProgramAccountsV2 is not supported\n"), std::string::npos) << answer;
  stop_double(refusing);

  auto deprioritizing = start_double({"--accounts", "3", "--refuse-pages", "deprioritized"});
  ASSERT_NE(deprioritizing.port, 0);
  const auto refused = exchange_once(deprioritizing.port, page_request("{}")).first;
  EXPECT_NE(refused.find(R"({"code":-32603,"message":"Request deprioritized"})"), std::string::npos) << refused;
  stop_double(deprioritizing);
  EXPECT_NE(ds::testing::run_process({DS_NODE_DOUBLE_BIN, "--refuse-single-call", "maybe", "--no-listen"}).status, 0);

  // --cursor-cycle 2: the page after the first is empty and leads on.
  auto cycling = start_double({"--accounts", "20", "--cursor-cycle", "2"});
  ASSERT_NE(cycling.port, 0);
  const auto opening = page_of(exchange_once(cycling.port, page_request(R"({"limit":5})")).first);
  EXPECT_EQ(opening.at("accounts").as_array().size(), 5U);
  const auto detour =
      page_of(exchange_once(cycling.port, page_request(R"({"limit":5,"paginationKey":")" +
                                                       std::string(opening.at("paginationKey").as_string()) + R"("})"))
                  .first);
  EXPECT_TRUE(detour.at("accounts").as_array().empty());
  EXPECT_TRUE(detour.at("paginationKey").is_string());
  EXPECT_NE(detour.at("paginationKey"), opening.at("paginationKey"));
  stop_double(cycling);
}

// Starts the server, reads its first output line, connects, and stops it with SIGTERM.
TEST(NodeDoubleCli, AnnouncesItsPortFirstAndStopsOnSigterm) {
  auto node = start_double({"--accounts", "3", "--print-data-bytes"});
  ASSERT_GT(node.pid, 0);
  ASSERT_NE(node.port, 0);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, node.out), nullptr);
  EXPECT_STREQ(line, "account data bytes: 1800\n");
  ::close(connect_to(node.port));
  stop_double(node);
}

// A reply many times what the double keeps is generated as it is sent: the process never holds
// more than a small part of it.
TEST(NodeDoubleCli, ServesAReplyFarLargerThanWhatItHolds) {
#if defined(DS_TEST_ADDRESS_SANITIZER) || defined(DS_TEST_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizers keep freed memory back";
#endif
  auto node = start_double({"--accounts", "100000", "--cache-mib", "1"});
  ASSERT_GT(node.pid, 0);
  ASSERT_NE(node.port, 0);
  const int socket = connect_to(node.port);
  const std::string body =
      R"({"jsonrpc":"2.0","id":0,"method":"getProgramAccounts","params":["Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf",{}]})";
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(socket, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::size_t received = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(socket, buffer.data(), buffer.size());
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(socket);
  EXPECT_GT(received, std::size_t{90} << 20);

  std::ifstream status("/proc/" + std::to_string(node.pid) + "/status");
  std::size_t peak_kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::stoul(line.substr(6));
  }
  EXPECT_GT(peak_kib, 0U);
  EXPECT_LT(peak_kib, std::size_t{32} << 10) << "peak RSS " << peak_kib << " KiB for a reply of " << received;
  stop_double(node);
}

}  // namespace
