#pragma once

// A TCP proxy in front of a PostgreSQL server that plays the server's troubles on demand: it
// forwards connections, answers new ones as a server that is starting up, closes them at once, or
// stops forwarding while keeping every connection open (a dead network path).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ds::db::testing {

class FlakyProxy {
 public:
  enum class Mode {
    Forward,        // pass every byte both ways to the server
    StartingUp,     // answer the start-up packet with FATAL 57P03 "the database system is starting up"
    CloseAtAccept,  // close every new connection at once
    Stall,          // accept, hold and forward nothing, either way, on old and new connections alike;
                    // what they sent meanwhile goes on when the mode is Forward again
  };

  /// Listens on 127.0.0.1 (a free port) and forwards to `upstream_port` on 127.0.0.1.
  explicit FlakyProxy(std::uint16_t upstream_port);
  ~FlakyProxy();
  FlakyProxy(const FlakyProxy&) = delete;
  FlakyProxy& operator=(const FlakyProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// Sets how new connections are treated; leaving Forward for StartingUp or CloseAtAccept also cuts
  /// every forwarded connection.
  void set_mode(Mode mode);
  /// Connections accepted since the mode was last set.
  [[nodiscard]] int accepted() const noexcept { return accepted_.load(); }
  /// Connections being forwarded now.
  [[nodiscard]] int forwarding() const noexcept { return forwarding_.load(); }

 private:
  struct Session;
  void accept_next();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::uint16_t upstream_port_;
  std::atomic<Mode> mode_{Mode::Forward};
  std::atomic<int> accepted_{0};
  std::atomic<int> forwarding_{0};
  std::atomic<std::uint64_t> generation_{0};  // bumped to cut forwarded connections
  std::thread thread_;
};

}  // namespace ds::db::testing
