#include "db/pgbouncer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pg_test_support.hpp"

namespace ds::db::testing {
namespace {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port for pgbouncer");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool listens(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

}  // namespace

Pgbouncer::Pgbouncer(const std::string& server_url, int server_sessions)
    : dir_(::testing::TempDir() + unique_name("pgbouncer")) {
  const auto server = TestUrl::parse(server_url);
  const auto port = free_port();
  std::filesystem::create_directories(dir_);
  const bool root = ::geteuid() == 0;
  // pgbouncer refuses to run as root; its user must read the configuration.
  if (root) std::filesystem::permissions(dir_, std::filesystem::perms::all);
  {
    std::ofstream ini(dir_ + "/pgbouncer.ini");
    ini << fmt::format(
        "[databases]\n"
        "* = host={} port={} user={} password={}\n"
        "[pgbouncer]\n"
        "listen_addr = 127.0.0.1\n"
        "listen_port = {}\n"
        "unix_socket_dir =\n"
        "auth_type = any\n"
        "pool_mode = transaction\n"
        "default_pool_size = {}\n"
        "max_client_conn = 200\n"
        "logfile = {}/pgbouncer.log\n",
        server.host, server.port, server.user, server.password, port, server_sessions, dir_);
  }
  std::vector<std::string> argv = {"/usr/sbin/pgbouncer", dir_ + "/pgbouncer.ini"};
  // setpriv becomes pgbouncer (no process in between), so that stopping the child stops it.
  if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups"});
  process_ = std::make_unique<ds::testing::RunningProcess>(argv, ds::testing::ProcessOptions{});
  for (int i = 0; i < 1000 && !listens(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!listens(port)) throw std::runtime_error("pgbouncer did not listen within 10 s (see " + dir_ + ")");
  auto through = server.with("sslmode", "disable");
  through.port = std::to_string(port);
  url_ = through.str();
}

Pgbouncer::~Pgbouncer() {
  process_.reset();  // kills and reaps it
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace ds::db::testing
