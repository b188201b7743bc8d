#pragma once

// Debian's pgbouncer in front of a test server, started by the test that needs it.

#include <memory>
#include <string>
#include <vector>

#include "db/pg_test_support.hpp"

namespace ds::testing {
class RunningProcess;
}

namespace ds::db::testing {

/// A pgbouncer process on a free loopback port, lending sessions of the server `server_url`
/// (postgresql://user:password@host:port/database) to any client name and database. Stopped with
/// the object.
class Pgbouncer {
 public:
  struct Options {
    /// "transaction": a server session per transaction; "session": one per client.
    std::string pool_mode = "transaction";
    /// Server sessions per database and user: 1 makes every client share one session.
    int pool_size = 1;
  };

  /// Starts it and waits (at most 30 s) until it takes connections; throws when it does not.
  Pgbouncer(const std::string& server_url, const Options& options);
  ~Pgbouncer();
  Pgbouncer(const Pgbouncer&) = delete;
  Pgbouncer& operator=(const Pgbouncer&) = delete;

  /// The URL of `database` through the pooler.
  [[nodiscard]] std::string url(const std::string& database) const;
  [[nodiscard]] std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ds::testing::RunningProcess> process_;
};

}  // namespace ds::db::testing
