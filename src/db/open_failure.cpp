/*
 * Sorts the text of a failed connection attempt into an OpenFailure by searching it for known
 * phrases. The tables are tried in a fixed order and the first hit decides. Matching is by exact,
 * case-sensitive substring, so a translated or reworded message falls through to Final, as an
 * empty one does.
 */
#include "db/open_failure.hpp"

#include <array>

namespace ds::db {
namespace {

constexpr std::array<std::string_view, 5> kNotReady = {
    "the database system is starting up",
    "the database system is shutting down",
    "the database system is in recovery mode",
    "the database system is not yet accepting connections",
    "the database system is not accepting connections",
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

// The server's words for SQLSTATE 53300 and the other class-53 refusals of a login.
constexpr std::array<std::string_view, 6> kFull = {
    "sorry, too many clients already",   "remaining connection slots are reserved",   "too many connections for role",
    "too many connections for database", "could not fork new process for connection", "FATAL:  out of memory",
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
