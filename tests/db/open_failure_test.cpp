/*
 * Runs the texts of failed connection attempts through classify_open_failure and compares the kind
 * it gives with the one expected. The kinds used are a server that is there but not ready, one
 * that is away, one that is full, and a final failure. The texts are single lines, with a space
 * where libpq would break the line. No server is involved, so new wording from a server or a
 * pooler can be covered by adding a row to the table.
 */
#include "db/open_failure.hpp"

#include <gtest/gtest.h>

namespace ds::db {
namespace {

// Several cases share words but not a kind, so one phrase is not enough to decide. "No such file
// or directory" means an absent server when it concerns the socket, but a final failure when it
// concerns the root certificate file. The text with a read-only session on port 5433 and
// "Connection refused" on port 5432 counts as not ready, so the read-only host outweighs the
// refusal.
TEST(ClassifyOpenFailure, ReadsLibpqsDescriptions) {
  const struct {
    const char* message;
    // The kind expected for the message. "sorry, too many clients already" appears with a small
    // and a capital S, and both have to give ServerFull.
    OpenFailure kind;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  the database system is starting up",
       OpenFailure::ServerNotReady},
      {"connection to server at \"h\" (10.0.0.1), port 5432 failed: FATAL:  the database system is shutting down",
       OpenFailure::ServerNotReady},
      {"connection to server at \"127.0.0.1\", port 5432 failed: Connection refused Is the server running on that "
       "host and accepting TCP/IP connections?",
       OpenFailure::ServerAway},
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory Is the server "
       "running locally and accepting connections on that socket?",
       OpenFailure::ServerAway},
      {"server closed the connection unexpectedly This probably means the server terminated abnormally",
       OpenFailure::ServerAway},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  sorry, too many clients already",
       OpenFailure::ServerFull},
      {"connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  remaining connection slots are reserved "
       "for non-replication superuser connections",
       OpenFailure::ServerFull},
      {"connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  remaining connection slots are reserved "
       "for roles with the SUPERUSER attribute",
       OpenFailure::ServerFull},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  too many connections for role \"writer\"",
       OpenFailure::ServerFull},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  too many connections for database \"x\"",
       OpenFailure::ServerFull},
      {"connection to server at \"127.0.0.1\", port 5432 failed: could not fork new process for connection: Resource "
       "temporarily unavailable",
       OpenFailure::ServerFull},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  out of memory DETAIL:  Failed on request",
       OpenFailure::ServerFull},
      // A pooler in front of the server with no client slot left: pgbouncer, pgpool-II (in plain text, and as
      // libpq tells it when it asked for TLS first).
      {"connection to server at \"127.0.0.1\", port 6432 failed: FATAL:  no more connections allowed (max_client_conn)",
       OpenFailure::ServerFull},
      {"connection to server at \"127.0.0.1\", port 9999 failed: FATAL:  Sorry, too many clients already",
       OpenFailure::ServerFull},
      {"connection to server at \"127.0.0.1\", port 9999 failed: server sent an error response during SSL exchange",
       OpenFailure::ServerFull},
      // No host takes writes: a standby libpq passed over, or one the pool found read-only.
      {"connection to server at \"127.0.0.1\", port 5433 failed: session is read-only connection to server at "
       "\"127.0.0.1\", port 5432 failed: Connection refused Is the server running on that host and accepting "
       "TCP/IP connections?",
       OpenFailure::ServerNotReady},
      {"connection to server at \"127.0.0.1\", port 5433 failed: server is in hot standby mode",
       OpenFailure::ServerNotReady},
      {"the server is in recovery (a standby) and takes no writes", OpenFailure::ServerNotReady},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user "
       "\"x\"",
       OpenFailure::Final},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"x\" does not exist",
       OpenFailure::Final},
      {"could not read root certificate file \"/nope\": No such file or directory", OpenFailure::Final},
      {"connection to server at \"127.0.0.1\", port 5432 failed: server does not support SSL, but SSL was required",
       OpenFailure::Final},
  };
  // The message is printed on a mismatch, since the cases have no other name, and the loop goes on
  // to the remaining ones.
  for (const auto& c : cases) EXPECT_EQ(classify_open_failure(c.message), c.kind) << c.message;
}

}  // namespace
}  // namespace ds::db
