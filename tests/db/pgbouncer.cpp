#include "db/pgbouncer.hpp"

#include <arpa/inet.h>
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

#include "support/process.hpp"

namespace ds::db::testing {
namespace {

constexpr const char* kPgbouncer = "/usr/sbin/pgbouncer";

// A loopback port nobody listens on now (the kernel's pick, given back at once).
int free_port() {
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

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

}  // namespace

Pgbouncer::Pgbouncer(const std::string& server_url, const Options& options)
    : dir_(::testing::TempDir() + unique_name("pgbouncer")), port_(free_port()) {
  if (!std::filesystem::exists(kPgbouncer)) throw std::runtime_error("no pgbouncer (run scripts/install-deps)");
  std::filesystem::create_directories(dir_);
  // pgbouncer will not run as root: it becomes the server's user, who must write its log here.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  const auto server = TestUrl::parse(server_url);
  {
    std::ofstream config(dir_ + "/pgbouncer.ini");
    config << fmt::format(
        "[databases]\n"
        "* = host={} port={} user={} password={}\n"
        "[pgbouncer]\n"
        "listen_addr = 127.0.0.1\n"
        "listen_port = {}\n"
        "unix_socket_dir =\n"
        "auth_type = any\n"
        "pool_mode = {}\n"
        "default_pool_size = {}\n"
        "max_client_conn = 200\n"
        "logfile = {}/pgbouncer.log\n",
        server.host, server.port, server.user, server.password, port_, options.pool_mode, options.pool_size, dir_);
  }
  std::vector<std::string> argv{kPgbouncer};
  if (::geteuid() == 0) argv.insert(argv.end(), {"-u", "postgres"});
  argv.push_back(dir_ + "/pgbouncer.ini");
  process_ = std::make_unique<ds::testing::RunningProcess>(argv, ds::testing::ProcessOptions{});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepts(port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("pgbouncer did not take connections within 30 s: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Pgbouncer::~Pgbouncer() {
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Pgbouncer::url(const std::string& database) const {
  return fmt::format("postgresql://backfill@127.0.0.1:{}/{}", port_, database);
}

std::string Pgbouncer::log() const { return read_file(dir_ + "/pgbouncer.log"); }

}  // namespace ds::db::testing
