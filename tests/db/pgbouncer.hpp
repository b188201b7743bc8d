#pragma once

// Debian's pgbouncer in front of a test server, in transaction mode: each transaction of a client
// session may run on another server session, and (in 1.18) a statement prepared by name on one
// is unknown to the others.

#include <cstdint>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace ds::db::testing {

class Pgbouncer {
 public:
  /// Starts pgbouncer (as the postgres user when the test runs as root, which it refuses)
  /// on a free port of 127.0.0.1, forwarding every database to the server of `server_url`
  /// (postgresql://user:password@127.0.0.1:port/db) as that user, with at most `server_sessions`
  /// server sessions per database; waits until it listens. Throws when it does not start.
  explicit Pgbouncer(const std::string& server_url, int server_sessions = 20);
  ~Pgbouncer();
  Pgbouncer(const Pgbouncer&) = delete;
  Pgbouncer& operator=(const Pgbouncer&) = delete;

  /// `server_url` with pgbouncer's port in place of the server's (and sslmode=disable).
  [[nodiscard]] const std::string& url() const noexcept { return url_; }

 private:
  std::string dir_;
  std::string url_;
  std::unique_ptr<ds::testing::RunningProcess> process_;
};

}  // namespace ds::db::testing
