#pragma once

// A TCP proxy in front of a PostgreSQL server that behaves as some poolers do: on every session
// it opens a transaction of its own (BEGIN) once the login is done, before the client's first
// statement, so a statement that commits by itself answers with the session still inside a
// transaction, whose work is lost unless the client commits it. On demand it also cuts the
// connection when the client sends COMMIT, as a pooler or a network that fails at that moment.
// Sessions must not ask for TLS (sslmode=disable).

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ds::db::testing {

class TransactionProxy {
 public:
  /// Listens on 127.0.0.1 (a free port) and forwards to `upstream_port` on 127.0.0.1.
  explicit TransactionProxy(std::uint16_t upstream_port);
  ~TransactionProxy();
  TransactionProxy(const TransactionProxy&) = delete;
  TransactionProxy& operator=(const TransactionProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// The next `count` COMMITs a client sends cut their connection instead of reaching the server.
  void cut_commits(int count) { commits_to_cut_ = count; }
  /// Transactions the proxy opened, and COMMITs it cut, so far.
  [[nodiscard]] int transactions_opened() const noexcept { return opened_.load(); }
  [[nodiscard]] int commits_cut() const noexcept { return cut_.load(); }

 private:
  struct Session;
  void accept_next();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::uint16_t upstream_port_;
  std::atomic<int> commits_to_cut_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> cut_{0};
  std::thread thread_;
};

}  // namespace ds::db::testing
