#pragma once

#include <string_view>

namespace ds::db {

/// The words that end the pool's description of a session found unable to take writes.
inline constexpr std::string_view kTakesNoWrites = "and takes no writes";

/// What a failed connection attempt says about the server.
enum class OpenFailure {
  /// The server answered but does not take sessions yet or any more (starting up, shutting down,
  /// in recovery), or takes no writes (a standby, a read-only session): it is there and will be
  /// back, or another server will be promoted in its place.
  ServerNotReady,
  /// Nobody took the connection or it broke while opening (refused, reset, no socket file, closed
  /// unexpectedly, timed out): a server that was reachable before is restarting or failing over.
  ServerAway,
  /// The server is there but takes no more sessions: too many connections (SQLSTATE 53300: its
  /// max_connections, the slots reserved for superusers, a role's or a database's connection
  /// limit) or no resources for another one (class 53: out of memory, no process to fork), or a
  /// pooler in front of it has no client slot left (pgbouncer's max_client_conn, pgpool-II's
  /// reserved_connections).
  ServerFull,
  /// Anything else: authentication, unknown database or role, TLS refused or unverifiable, a bad
  /// setting. Trying again gives the same answer.
  Final,
};

/// Reads libpq's description of a failed connection attempt. The command runs in the C locale, so
/// libpq's own words are English; the server's words are in its lc_messages, and a server that
/// speaks another language makes its not-ready and full answers read as Final. libpq keeps the
/// SQLSTATE of a refused login to itself, so the server's words are all there is to go by.
[[nodiscard]] OpenFailure classify_open_failure(std::string_view message) noexcept;

}  // namespace ds::db
