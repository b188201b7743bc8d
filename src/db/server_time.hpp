#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace ds::db {

class PgPool;

/// A moment on the database server's clock, as a timestamptz travels in binary form:
/// microseconds since 2000-01-01 00:00:00 UTC. Comparing it with the times the server stamps on
/// rows needs no agreement between the clocks of the hosts.
struct ServerTime {
  std::int64_t micros_since_2000 = 0;

  [[nodiscard]] std::chrono::system_clock::time_point system_time() const noexcept {
    // 2000-01-01 is 946,684,800 s after the Unix epoch.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::microseconds(micros_since_2000) + std::chrono::seconds(946'684'800)));
  }
  friend auto operator<=>(const ServerTime&, const ServerTime&) = default;
};

/// The server's time now (the start of the statement that asks). Fails as db::run_statement does.
[[nodiscard]] boost::asio::awaitable<Result<ServerTime>> server_now(PgPool& pool);

}  // namespace ds::db
