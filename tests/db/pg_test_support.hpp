#pragma once

// Helpers for tests against the private PostgreSQL servers that the CTest fixture "postgres"
// starts (see tests/CMakeLists.txt and scripts/pg-cluster).

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "support/files.hpp"

struct pg_conn;

namespace ds::db::testing {

/// The URL of the plain test server: DS_TEST_DATABASE_URL when set, else the file url in
/// DS_TEST_PG_DIR. Empty when neither is available.
std::string database_url();

/// The directory of the TLS test server (DS_TEST_PG_DIR/tls-cluster), empty without the fixture.
std::string tls_cluster_dir();

/// The log file of the plain test server, empty without the fixture.
std::string server_log_path();

using ds::testing::read_file;

/// The text of a schema file the project ships, sql/<file>.
std::string shipped_schema(const std::string& file);

/// Both shipped tables, public.mint_accounts and public.backfill_mint_accounts_runs, for
/// AdminConnection::create_database.
std::string schema_with_runs();

/// A URL of the form the test servers use, postgresql://user:password@host:port/database, taken
/// apart so that tests can change one piece.
struct TestUrl {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string database;
  std::vector<std::string> query;  // "key=value" items

  static TestUrl parse(const std::string& url);
  [[nodiscard]] std::string str() const;
  [[nodiscard]] TestUrl with_database(std::string name) const;
  [[nodiscard]] TestUrl with(std::string key, std::string value) const;
};

/// A blocking libpq connection for setting up and checking, beside the code under test.
class AdminConnection {
 public:
  explicit AdminConnection(const std::string& url);
  ~AdminConnection();
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;

  /// Runs `sql` (which may hold several statements); throws on error.
  void exec(const std::string& sql);
  /// The first column of the first row of `sql`; nullopt for NULL or no row.
  std::optional<std::string> scalar(const std::string& sql);
  /// Every row of `sql`, each column as text (NULL as nullopt).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql);
  /// Creates database `name` (dropping it first if it exists) with the table of
  /// sql/mint_accounts.sql, or with `table_sql` instead when given.
  void create_database(const std::string& name, const std::optional<std::string>& table_sql = std::nullopt);

 private:
  std::string url_;
  pg_conn* conn_;
};

/// A private PostgreSQL server of one test, made with scripts/pg-cluster in a fresh directory and
/// removed with it; for tests that stop, restart or break their server. Under the fixture
/// "postgres" it is a copy of the fixture's template cluster (DS_TEST_PG_DIR/template-cluster),
/// which starts in a fraction of the time initdb takes; without it, a cluster of its own.
class PrivateCluster {
 public:
  /// Starts the server; throws when it does not start.
  PrivateCluster();
  /// A hot standby of `primary` (made with pg_basebackup, streaming from it), started and
  /// taking read-only sessions; the same superuser password as the primary's.
  struct StandbyOf {
    const PrivateCluster& primary;
  };
  explicit PrivateCluster(StandbyOf standby);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  /// postgresql://postgres:<password>@127.0.0.1:<port>/data_service
  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  [[nodiscard]] std::string log() const;
  /// Fast shutdown, keeping the data; resume() starts it again on the same port.
  void halt();
  void resume();
  /// pg_ctl restart -m fast.
  void restart();
  /// Sets server settings ("max_connections = 5") with ALTER SYSTEM and restarts the server, so
  /// that settings read only at start count too.
  void configure(const std::vector<std::string>& settings);
  /// Promotes a standby and returns once it takes writes.
  void promote();
  /// Restarts the server as a standby that follows nobody (a primary after a failover) and returns
  /// once it takes read-only sessions again.
  void demote();
  /// The TCP port, and the directory scripts/pg-cluster keeps the server's files in.
  [[nodiscard]] std::string port() const;
  [[nodiscard]] const std::string& dir() const noexcept { return dir_; }

 private:
  void run(const std::string& command);
  std::string dir_;
  std::string url_;
};

/// A pooler of Debian's (pgbouncer, pgpool-II) in front of a private server, started with
/// scripts/pg-pooler in a fresh directory and stopped with it. Clients reach it as "postgres"
/// without a password.
class Pooler {
 public:
  enum class Kind { Pgbouncer, Pgpool };
  /// Starts the pooler with the script's defaults and then `settings` ("max_client_conn = 4");
  /// throws when it does not start.
  Pooler(Kind kind, const PrivateCluster& server, const std::vector<std::string>& settings = {});
  ~Pooler();
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  /// postgresql://postgres@127.0.0.1:<port>/data_service
  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  [[nodiscard]] std::string log() const;

 private:
  std::string dir_;
  std::string url_;
};

/// Passwords as an operator may write them: bad and good percent escapes, a '%' at the end, URL
/// delimiters, quotes, backslashes, white space and the text that replaces secrets in messages.
inline constexpr const char* kHostilePasswords[] = {
    "Hunter2secret",   "x%zzHunter",        "Hunter2%",           "Hunter2%4",         "Hun%41ter%zzXY",
    "Hunter/2secret",  "Hunter@2secret",    "Hunter?2secret",     "Hunter#2&secret=1", "Hun ter'2\\secr\"et",
    "********Hunter2", "Hunter2\n\tsecret", "password=Hunter2 x",
};

/// `text` with every byte but letters, digits and "-._~" percent-encoded.
std::string percent_encoded(std::string_view text);

/// `text` as a single-quoted key=value value (quotes and backslashes escaped).
std::string single_quoted(std::string_view text);

/// The first run of four characters of any of `forms` that `shown` holds, if any (a longer run
/// always holds one of four). The replacement text "********" does not count, even for a password
/// that holds it.
std::optional<std::string> shown_part(std::string_view shown, const std::vector<std::string>& forms);

/// A name no other test process uses: `prefix` with the process id and a counter.
std::string unique_name(const std::string& prefix);

/// Captures every log line (targets at info and above) while alive; restores the silent default.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  [[nodiscard]] std::string text() const;

 private:
  std::shared_ptr<std::ostringstream> out_;
};

/// How long `run` waits for its task: far longer than any test's task takes, and far shorter than
/// ctest's limit, so that a task that waits for something that never comes (a connection the
/// server refused, a reply that never arrives) fails its test with these words.
inline constexpr std::chrono::seconds kTaskDeadline{120};

/// Runs `task` on `io` until it finishes and returns its value; throws when it has not finished
/// within kTaskDeadline.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::steady_timer deadline(io, kTaskDeadline);
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    finished = true;
    deadline.cancel();
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  // A cancelled wait touches nothing of this frame: it may run after run() has returned.
  deadline.async_wait([&io, &finished](const boost::system::error_code& error) {
    if (!error && !finished) io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) {
    throw std::runtime_error(finished ? "the task did not finish"
                                      : fmt::format("the task did not finish within {} s", kTaskDeadline.count()));
  }
  return std::move(*result);
}

}  // namespace ds::db::testing
