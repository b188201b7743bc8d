#include "db/open_failure.hpp"

#include <array>

namespace ds::db {
namespace {

constexpr std::array<std::string_view, 8> kNotReady = {
    "the database system is starting up",
    "the database system is shutting down",
    "the database system is in recovery mode",
    "the database system is not yet accepting connections",
    "the database system is not accepting connections",
    // libpq's words for a host that target_session_attrs=read-write passes over (a standby, a
    // primary being demoted), and the pool's own for a session that takes no writes.
    "session is read-only",
    "server is in hot standby mode",
    kTakesNoWrites,
};

constexpr std::array<std::string_view, 10> kAway = {
    "Connection refused",
    "Connection reset by peer",
    "server closed the connection unexpectedly",
    "could not receive data from server",
    "could not send data to server",
    "SSL SYSCALL error",
    "terminating connection due to administrator command",
    "timeout expired",
    "Network is unreachable",
    "No route to host",
};

// The server's words for SQLSTATE 53300 and the other class-53 refusals of a login, and the
// poolers' for want of client slots: pgbouncer's max_client_conn, pgpool-II's reserved_connections
// ("Sorry, too many clients already"). pgpool-II answers so before it reads a request for TLS, and
// libpq then keeps only its own words for the answer.
constexpr std::array<std::string_view, 8> kFull = {
    "orry, too many clients already",
    "remaining connection slots are reserved",
    "too many connections for role",
    "too many connections for database",
    "could not fork new process for connection",
    "FATAL:  out of memory",
    "no more connections allowed",
    "server sent an error response during SSL exchange",
};

bool holds_any(std::string_view message, auto const& needles) {
  for (const auto needle : needles) {
    if (message.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

OpenFailure classify_open_failure(std::string_view message) noexcept {
  if (holds_any(message, kNotReady)) return OpenFailure::ServerNotReady;
  if (holds_any(message, kFull)) return OpenFailure::ServerFull;
  // Tried after the other tables because one message can cover several addresses: "Connection
  // refused" for one and "sorry, too many clients already" for the next gives ServerFull.
  if (holds_any(message, kAway)) return OpenFailure::ServerAway;
  // A Unix socket file exists only while its server runs.
  if (message.find("on socket") != std::string_view::npos &&
      message.find("failed: No such file or directory") != std::string_view::npos) {
    // The socket's path stands between the two phrases, hence two searches; a missing file alone,
    // without "on socket", is not enough.
    return OpenFailure::ServerAway;
  }
  return OpenFailure::Final;
}

}  // namespace ds::db
