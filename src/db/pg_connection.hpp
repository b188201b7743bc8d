#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.hpp"
#include "db/connection_settings.hpp"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace ds::db {

/// The log target of the pool and its connections.
inline constexpr std::string_view kPoolLogTarget = "backfill_mint_accounts::pg_pool";

/// One statement parameter in binary format: its type OID and its bytes. An empty value is sent as
/// an empty value; only `null` sends SQL NULL.
struct PgParam {
  std::uint32_t type_oid;
  std::span<const char> bytes;
  bool null = false;
};

/// The rows a statement returned, each value in the binary form the server sent it (nothing for
/// a NULL).
class PgRows {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return columns_ == 0 ? 0 : values_.size() / columns_; }
  [[nodiscard]] bool empty() const noexcept { return values_.empty(); }
  /// The value at `row` and `column`, which must be within the rows and columns returned.
  [[nodiscard]] const std::optional<std::string>& at(std::size_t row, std::size_t column) const {
    return values_[row * columns_ + column];
  }

 private:
  friend class PgConnection;
  std::size_t columns_ = 0;
  std::vector<std::optional<std::string>> values_;
};

/// One libpq connection driven without blocking from an Asio executor.
///
/// libpq owns the socket. The connection waits for readiness on a private duplicate of it, so that
/// neither closing nor deregistering the wait object can touch a descriptor libpq has closed and the
/// process has reused. Server notices go to the log (target kPoolLogTarget), never to stderr. Used
/// by one borrower at a time.
class PgConnection {
 public:
  /// Opens a connection with `settings` (which must outlive it), following its TLS plan: for
  /// Preferred, a second, unencrypted attempt is made only when the server declines TLS, and
  /// `server_declines_tls` (learnt from an earlier connection to the same server) skips the first.
  /// Suspends while libpq waits for the network; fails with libpq's description (passwords removed).
  [[nodiscard]] static boost::asio::awaitable<Result<std::unique_ptr<PgConnection>>> open(
      boost::asio::any_io_executor executor, const ConnectionSettings& settings, bool server_declines_tls = false);

  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  PgConnection(PgConnection&&) = delete;
  PgConnection& operator=(PgConnection&&) = delete;

  /// Runs `sql` once with `params` on the unnamed statement: Parse, Bind, Describe, Execute and
  /// Sync leave in one flight, so the call costs one round trip. The result rows are discarded.
  /// Fails with the server's message ("ERROR: ...") or libpq's description of a lost connection.
  /// `sql` must be NUL-terminated; at most 16 parameters.
  [[nodiscard]] boost::asio::awaitable<Result<void>> execute(const char* sql, std::span<const PgParam> params);

  /// Has the server parse and describe `sql` as the unnamed statement with parameters of
  /// `param_types`, without running it: the server checks the tables, columns and casts it names.
  /// Fails as execute does, or when the server describes other parameter types.
  [[nodiscard]] boost::asio::awaitable<Result<void>> prepare(const char* sql,
                                                             std::span<const std::uint32_t> param_types);

  /// The rows the last successful execute inserted, updated or deleted (or returned), as the
  /// server counted them; 0 for a statement that reports no count.
  [[nodiscard]] std::uint64_t last_rows_affected() const noexcept { return last_rows_affected_; }

  /// The first column of the first row the last successful execute returned, in the binary
  /// form the server sent it; nothing when it returned no row or a NULL there.
  [[nodiscard]] const std::optional<std::string>& last_first_value() const noexcept;

  /// Every row the last successful execute returned.
  [[nodiscard]] const PgRows& last_rows() const noexcept { return last_rows_; }

  /// Runs `script`, a constant of the program that may hold several statements and no parameter,
  /// with the simple query protocol; the rows it returns are discarded. Fails as execute does.
  [[nodiscard]] boost::asio::awaitable<Result<void>> execute_script(const char* script);

  /// Commits the transaction the last statement left the session in, if any. A pooler may open a
  /// transaction of its own on a fresh server session before the first statement, so a
  /// statement's success says nothing about its work being committed: only the session being
  /// idle again does. Succeeds at once on an idle session; otherwise sends COMMIT and succeeds
  /// when the server answers COMMIT and the session is idle. A COMMIT the server answers with
  /// ROLLBACK (the transaction had failed), or a session it leaves inside a transaction, fails
  /// as lost (lost_in_last_command), and the connection is not lent again; a COMMIT the server
  /// refuses fails with its words. last_rows_affected(), last_first_value() and last_rows() keep the values of
  /// the statement before.
  ///
  /// For statements sent in libpq's pipeline mode the same holds once the pipeline is drained
  /// (the transaction status is known only then): the work of every statement since the session
  /// was last seen idle counts as committed only when this succeeds.
  [[nodiscard]] boost::asio::awaitable<Result<void>> commit_open_transaction();

  /// Whether the last execute, prepare or commit failed because the connection was lost or the
  /// server went away under it (connection exception, shutdown, crash, restart), because the
  /// session could not take writes (SQLSTATE 25006: a standby, or a primary being demoted), or
  /// because a commit undid the work, as opposed to the server refusing the statement. Either way
  /// the work is not done and the statement may go again on another connection.
  [[nodiscard]] bool lost_in_last_command() const;

  /// The primary message of the server's error in the last execute or prepare, empty when the
  /// failure was not an error the server sent.
  [[nodiscard]] const std::string& last_server_message() const noexcept { return last_failure_.primary; }

  /// Whether the connection is still open, found without sending anything: whatever the server sent
  /// while the connection was idle (a notice, or the end of the connection) is read first.
  [[nodiscard]] bool check_open();

  /// True when the connection is open, no statement is running and no transaction is open, and
  /// the session was not found unable to take writes or to commit, i.e. it can be lent again as it
  /// is.
  [[nodiscard]] bool is_reusable() const;

  /// True once libpq reports the connection as closed, or the server has announced its end.
  [[nodiscard]] bool is_closed() const;

  /// From now on a statement that goes `limit` without a byte of answer gives the connection up:
  /// its socket is shut, the server is asked (from another thread) to cancel the statement, and
  /// the statement fails as lost (lost_in_last_command). Zero waits without limit.
  void set_stall_limit(std::chrono::milliseconds limit);

  /// Hears of the connection's end, once: why it ended (the server's words, libpq's, or the stall
  /// limit), and whether a statement was under way. Without a listener the end is logged as a
  /// warning ("Connection error: ..."); the pool listens, since it knows whether the end is news
  /// or one more connection of an outage it has announced.
  using EndListener = std::function<void(const std::string& reason, bool under_statement)>;
  void set_end_listener(EndListener listener) { end_listener_ = std::move(listener); }

  /// A number the owner keeps with the connection: the pool's count of outages when it was opened.
  void set_opened_at_outage(std::uint64_t outage) noexcept { opened_at_outage_ = outage; }
  [[nodiscard]] std::uint64_t opened_at_outage() const noexcept { return opened_at_outage_; }

  /// Whether the connection was given up for a statement that got no answer in time.
  [[nodiscard]] bool stalled() const noexcept { return stalled_; }

  /// Whether the connection runs over TLS.
  [[nodiscard]] bool tls_in_use() const;

  /// The server process id of this connection.
  [[nodiscard]] int backend_pid() const;

 private:
  PgConnection(boost::asio::any_io_executor executor, const ConnectionSettings& settings);

  static void on_notice(void* self, const pg_result* result);
  [[nodiscard]] static boost::asio::awaitable<Result<std::unique_ptr<PgConnection>>> connect(
      boost::asio::any_io_executor executor, const ConnectionSettings& settings,
      const ConnectionSettings::Options& options, bool& tls_declined);

  [[nodiscard]] boost::asio::awaitable<Result<void>> finish_command(
      std::vector<std::uint32_t>* described_params = nullptr);
  [[nodiscard]] boost::asio::awaitable<Result<void>> read_answer(std::vector<std::uint32_t>* described_params);
  void arm_stall_timer();
  void give_up_stalled();
  void note_if_stalled();
  [[nodiscard]] std::string sent_nothing();
  [[nodiscard]] Result<void> watch_socket();
  [[nodiscard]] std::string error_text() const;
  void note_if_closed();
  void forget_last_answer();
  void keep_rows(const pg_result* result);

  struct PgConnDeleter {
    void operator()(pg_conn* conn) const noexcept;
  };
  struct PgCancelDeleter {
    void operator()(pg_cancel* cancel) const noexcept;
  };
  // What the stall timer's handler may touch, from any thread: the socket to shut while a
  // statement waits for its answer.
  struct StallWatch;

  const ConnectionSettings& settings_;
  std::unique_ptr<pg_conn, PgConnDeleter> conn_;
  boost::asio::posix::stream_descriptor socket_;
  // The server's FATAL notice, if one came before the connection ended.
  std::optional<std::string> closing_reason_;
  bool closed_logged_ = false;
  std::chrono::milliseconds stall_limit_{0};
  std::shared_ptr<StallWatch> stall_watch_;
  std::optional<boost::asio::steady_timer> stall_timer_;
  std::unique_ptr<pg_cancel, PgCancelDeleter> cancel_;
  bool stalled_ = false;
  std::uint64_t last_rows_affected_ = 0;
  PgRows last_rows_;
  std::string last_command_tag_;
  // The session refused a write as read-only, or a commit undid its work: it is not lent again.
  bool unfit_for_writes_ = false;
  bool commit_undone_ = false;    // in the last command
  bool under_statement_ = false;  // a statement is being sent or answered
  std::uint64_t opened_at_outage_ = 0;
  EndListener end_listener_;
  // What the server said when the last command failed.
  struct {
    std::string sqlstate;
    std::string primary;
  } last_failure_;
};

}  // namespace ds::db
