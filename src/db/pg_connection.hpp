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

/// libpq keeps the buffer it builds a statement's message in, at the size of the largest message
/// the connection sent, until the connection closes: a connection that sent more than this is
/// closed when it is given back rather than kept (see PgConnection::holds_large_buffer).
inline constexpr std::size_t kLargestKeptMessageBytes = std::size_t{4} << 20;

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

/// What the server answered to one statement sent in pipeline mode with a sync point of its own.
struct PipelineAnswer {
  enum class Kind : std::uint8_t {
    Unanswered,  ///< nothing came for it (the connection was lost first)
    Done,        ///< it ran; `rows` it inserted, updated or deleted
    Refused,     ///< the server refused it: `sqlstate` and `error` say why
  };
  Kind kind = Kind::Unanswered;
  std::uint64_t rows = 0;
  std::string sqlstate;
  /// Refused: the server's words, as execute fails with them (no password).
  Error error{""};
};

/// Whether a statement refused with `sqlstate` met a server that cannot take it now (the session
/// ended, the server is shutting down or starting up, a session that takes no writes), as opposed
/// to one that refused the statement itself: its work is not done and it may go again elsewhere.
[[nodiscard]] bool means_lost(std::string_view sqlstate);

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

  /// Runs `sql`, a COPY .. FROM STDIN, with `data` as what it reads, sent in pieces so that libpq
  /// never holds more than one of them; last_rows_affected() is then the rows it copied. Fails as
  /// execute does (a server that refuses a row refuses the whole COPY).
  [[nodiscard]] boost::asio::awaitable<Result<void>> copy_in(const char* sql, std::span<const char> data);

  /// libpq's pipeline mode: statements are queued (queue_statement, queue_prepare), each with a
  /// sync point of its own, so that each is its own transaction and a refused one fails alone; they
  /// leave together and their answers are read in order (read_pipeline). Enter only an idle
  /// connection; leave once every answer has been read. False when libpq refuses.
  [[nodiscard]] bool enter_pipeline();
  [[nodiscard]] bool exit_pipeline();
  [[nodiscard]] bool in_pipeline() const;

  /// Queues `sql` (NUL-terminated) with `params` as the unnamed statement, or, with `prepared`,
  /// the statement prepared under that name with `params`, then a sync point. Fails as execute
  /// does when libpq cannot queue it.
  [[nodiscard]] Result<void> queue_statement(const char* sql, std::span<const PgParam> params,
                                             const char* prepared = nullptr);
  /// Queues the preparation of `sql` under `name` with parameters of `param_types`, then a sync point.
  [[nodiscard]] Result<void> queue_prepare(const char* name, const char* sql,
                                           std::span<const std::uint32_t> param_types);

  /// Sends what is queued and reads one answer for each of `answers`, in the order the statements
  /// were queued, under the stall limit. Fails when the connection is lost (lost_in_last_command),
  /// with the answers read so far filled in and the rest Unanswered. The statements' work counts
  /// as committed only once the session is idle after them (see commit_open_transaction).
  [[nodiscard]] boost::asio::awaitable<Result<void>> read_pipeline(std::span<PipelineAnswer> answers);

  /// Whether no transaction is open on the session (known once every answer has been read).
  [[nodiscard]] bool transaction_idle() const;

  /// Whether the session was seen idle after the answers of a flight of statements in pipeline
  /// mode, without a COMMIT of ours: it runs each statement in a transaction of its own, ended at
  /// the statement's sync point (note_autocommits).
  [[nodiscard]] bool autocommits() const noexcept { return autocommits_; }
  void note_autocommits() noexcept { autocommits_ = true; }

  /// Whether the statement named `name` was prepared on this connection (note_prepared).
  [[nodiscard]] bool prepared(std::string_view name) const;
  void note_prepared(std::string name) { prepared_.push_back(std::move(name)); }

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

  /// Whether a statement sent on it (or the statements of one flight in pipeline mode) was larger
  /// than kLargestKeptMessageBytes, so that libpq holds a buffer of that size for it.
  [[nodiscard]] bool holds_large_buffer() const noexcept { return holds_large_buffer_; }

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

  template <class Read>
  [[nodiscard]] boost::asio::awaitable<Result<void>> stall_guarded(Read read);
  [[nodiscard]] boost::asio::awaitable<Result<void>> finish_command(
      std::vector<std::uint32_t>* described_params = nullptr, bool until_copy_in = false);
  [[nodiscard]] boost::asio::awaitable<Result<void>> flush_output();
  [[nodiscard]] boost::asio::awaitable<Result<void>> read_pipeline_answers(std::span<PipelineAnswer> answers);
  [[nodiscard]] Error failure_of(const pg_result* result);
  [[nodiscard]] boost::asio::awaitable<Result<void>> read_answer(std::vector<std::uint32_t>* described_params,
                                                                 bool until_copy_in);
  [[nodiscard]] boost::asio::awaitable<Result<void>> put_copy_data(std::span<const char> data);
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
  bool holds_large_buffer_ = false;
  std::size_t queued_bytes_ = 0;       // of the statements queued in pipeline mode and not yet sent
  std::vector<std::string> prepared_;  // statements prepared by name on this session
  bool autocommits_ = false;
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
