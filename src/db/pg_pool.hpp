#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "db/connection_settings.hpp"
#include "db/open_failure.hpp"
#include "db/pg_connection.hpp"

namespace ds::db {

/// The most connections the pool lends at once; it does not follow the run's concurrency.
inline constexpr std::size_t kMaxPoolConnections = 16;

/// The most times one row is sent, whatever its losses were shared with.
inline constexpr int kMaxStatementAttempts = 20;

class PgPool;

/// How the pool waits out a server that went away (a restart, a failover, a crash).
struct RetryPolicy {
  /// How long a lost server is waited for, counted from when it was last seen working. Zero makes
  /// every connection and statement a single attempt.
  std::chrono::milliseconds budget{std::chrono::seconds(60)};
  /// Sends of a row at most whose connection was lost alone, so that a row whose own write keeps
  /// killing its connection does not loop (see LossRetries). Losses shared with other writers (a
  /// restart, sessions terminated together) do not count, up to kMaxStatementAttempts in all.
  int max_attempts = 4;
  /// The pause before the first probe of a lost server, doubled after each failed probe up to
  /// `longest_pause`.
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds longest_pause{std::chrono::seconds(5)};
  /// How long a statement may go without a byte of answer before its connection is given up as
  /// lost (cancelled, closed, the statement sent again as for any lost connection). Zero waits
  /// without limit.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(60)};
  /// How often a pool that the server limited tries one connection more than its ceiling.
  std::chrono::milliseconds ceiling_probe_interval{std::chrono::seconds(30)};
};

/// A connection lent by the pool, used by its borrower alone. Its destructor hands the connection
/// back on every path: on success, on error, and when the borrowing coroutine is destroyed.
class PooledConnection {
 public:
  /// An empty handle, holding no connection.
  PooledConnection() noexcept = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  /// Whether the handle holds a connection (a default-constructed or moved-from one does not).
  [[nodiscard]] explicit operator bool() const noexcept { return connection_ != nullptr; }
  /// The lent connection; the handle must hold one.
  PgConnection& operator*() const noexcept { return *connection_; }
  PgConnection* operator->() const noexcept { return connection_.get(); }

 private:
  friend class PgPool;

  PooledConnection(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> connection) noexcept
      : pool_(std::move(pool)), connection_(std::move(connection)) {}

  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgConnection> connection_;
};

/// The PostgreSQL connection pool: at most kMaxPoolConnections lent at once, idle connections
/// lent again first in, first out, new connections opened on demand. Borrowers that find every
/// connection lent wait in arrival order. Thread-safe.
///
/// The pool also watches the server. When it goes away (a statement's connection is lost, or a
/// new connection is refused after the server was seen working), borrowers that need a new
/// connection wait together while one of them probes the server with growing pauses, for as long
/// as the RetryPolicy's budget allows; a server that answers "starting up", refuses connections or
/// takes no writes is waited for the same way, also before it was ever seen. Every new connection
/// is asked whether it takes writes (not in recovery, not read-only): one that does not counts as
/// a server that is not ready, so rows wait for a primary instead of failing on a standby.
///
/// A server that refuses a new connection for want of slots (too many clients, the slots left
/// reserved, a role's limit: see OpenFailure::ServerFull) while the pool holds working connections
/// sets the pool's ceiling: from then on it lends at most the connections it has, the borrower
/// that was refused waits for one of them, and one warning gives the server's words and the new
/// ceiling. Every RetryPolicy::ceiling_probe_interval a borrower that would wait tries one connection more
/// instead, so the ceiling rises again, up to kMaxPoolConnections, once the server has room. A
/// refusal without any working connection is waited out as a server that is away.
///
/// The pool and its connections use the executor given at creation: create the pool after the
/// io_context it runs on and drop it (and every PooledConnection) before that io_context is
/// destroyed. Dropping the pool closes its idle connections.
class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  struct Status {
    std::size_t lent = 0;      // connections lent, or being opened for a borrower
    std::size_t idle = 0;      // connections waiting in the pool
    std::size_t waiting = 0;   // borrowers waiting for a connection
    std::uint64_t opened = 0;  // connections opened since creation
    /// Connections lent at most, as the server allows.
    std::size_t ceiling = kMaxPoolConnections;
  };

  struct PrivateTag {
    explicit PrivateTag() = default;
  };
  /// Use create_pg_pool or try_create_pg_pool.
  PgPool(PrivateTag, boost::asio::any_io_executor executor, ConnectionSettings settings, RetryPolicy retry);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  /// Lends a connection: waits (without limit) while kMaxPoolConnections are lent, then takes the
  /// connection idle longest, discarding those found closed with the warning "Connection could not
  /// be recycled: Connection closed" (the check sends nothing to the server), or opens a new one,
  /// waiting out a server that is away within the retry budget. Fails when opening fails for good
  /// (libpq's description, no password) or the wait is cancelled.
  [[nodiscard]] boost::asio::awaitable<Result<PooledConnection>> get();

  /// How many outages the pool has noted so far: read just before a statement is sent, and given
  /// to note_working with its answer.
  [[nodiscard]] std::uint64_t outages_noted() const;

  /// The borrower's statement, sent when outages_noted() was `outages_at_send`, ran: the server
  /// works, and an outage ends. An answer to a statement sent before the latest outage was noted
  /// changes nothing: a server shutting down answers the statements it finished before it ended
  /// their sessions, and that answer can be read after another session's loss. Only a connection
  /// opened after the loss says the server is back in the log (see note_away_locked).
  void note_working(std::uint64_t outages_at_send);

  /// A number that names one writer (see LossRetries) to note_lost, distinct from every other.
  [[nodiscard]] std::uint64_t new_writer() noexcept { return next_writer_.fetch_add(1, std::memory_order_relaxed); }

  /// The borrower's statement, sent by `writer`, met a server that went away; the next get() waits
  /// for the server. Returns the outage the loss belongs to, or nothing when the statement is not
  /// to be tried again (the retry budget is spent, or there is none).
  [[nodiscard]] std::optional<std::uint64_t> note_lost(std::uint64_t writer);

  /// Whether a writer other than `writer` lost a statement in `outage` (as far as the pool
  /// remembers: in an outage long past, none did). A writer's own losses never make one shared.
  [[nodiscard]] bool lost_by_others(std::uint64_t outage, std::uint64_t writer) const;

  [[nodiscard]] const RetryPolicy& retry_policy() const noexcept { return retry_; }

  /// The outages the log told of whose end it told of too: the server was away and came back
  /// within the retry budget (or was not ready at first, and then was).
  [[nodiscard]] std::uint64_t outages_waited_out() const;

  /// Why the server was last found away (the last failed opening, or a lost connection), while
  /// it is; nothing once it works.
  [[nodiscard]] std::optional<Error> outage_cause() const;

  /// From now on get() lends nothing: borrowers that come or wait never get a connection, so no
  /// statement starts; connections lent already go on. For a process about to end.
  void stop_lending();
  /// Whether stop_lending() was called: work that may still be undone (an open transaction)
  /// should be.
  [[nodiscard]] bool lending_stopped() const noexcept { return stopped_.load(); }

  /// Statements sent and not answered yet (see StatementInFlight).
  [[nodiscard]] int statements_in_flight() const noexcept { return statements_in_flight_.load(); }

  /// Counts one statement as in flight while it lives.
  class StatementInFlight {
   public:
    explicit StatementInFlight(PgPool& pool) noexcept : pool_(pool) { ++pool_.statements_in_flight_; }
    ~StatementInFlight() { --pool_.statements_in_flight_; }
    StatementInFlight(const StatementInFlight&) = delete;
    StatementInFlight& operator=(const StatementInFlight&) = delete;

   private:
    PgPool& pool_;
  };

  /// A snapshot of the counts, for tests and diagnostics.
  [[nodiscard]] Status status() const;

 private:
  friend class PooledConnection;
  struct Waiter;
  class SlotLease;
  struct OpenTurn;
  class ProbeEnd;
  class Opening;

  // What the server answered to TLS, for a `prefer` plan: not asked yet, being asked by the first
  // opening, answered, or not known because the first opening failed.
  enum class TlsAnswer : std::uint8_t { Unknown, Asking, Accepted, Declined, Unanswered };

  // The server as the pool last saw it: never reached yet, taking sessions, maybe gone (a
  // connection was found closed: openers go one at a time until one gets through), or away.
  enum class ServerState : std::uint8_t { Unseen, Working, Suspect, Away };
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] boost::asio::awaitable<Result<SlotLease>> acquire_slot();
  [[nodiscard]] boost::asio::awaitable<void> wait_for_the_end();
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<PgConnection>>> open_waiting_out_outages();
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<PgConnection>>> open_connection();
  [[nodiscard]] static boost::asio::awaitable<Result<void>> check_takes_writes(PgConnection& connection);
  void note_connection_end(const std::string& reason, bool under_statement, std::uint64_t opened_at_outage);
  void tell_of_connection_end_locked(const std::string& line, std::uint64_t opened_at_outage);
  void tell_untold_ends_locked();
  [[nodiscard]] OpenTurn open_turn_locked();
  [[nodiscard]] bool waits_out_locked(OpenFailure kind, const Error& failure);
  [[nodiscard]] bool lower_ceiling_locked(const Error& refusal);
  void settle_ceiling_locked();
  void grant_waiters_locked();
  void note_away_locked(const Error& cause);
  void note_opened(std::uint64_t outages_at_start);
  [[nodiscard]] bool budget_left_locked(Clock::time_point now) const;
  void set_tls_answer(TlsAnswer answer);
  void release_slot();
  void release_slot_locked();
  void give_back(std::unique_ptr<PgConnection> connection) noexcept;

  boost::asio::any_io_executor executor_;
  const ConnectionSettings settings_;
  const RetryPolicy retry_;

  mutable std::mutex mutex_;
  std::size_t lent_ = 0;
  std::uint64_t opened_ = 0;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  std::list<Waiter*> waiters_;
  TlsAnswer tls_answer_ = TlsAnswer::Unknown;
  Broadcast tls_answered_;  // an asking ended

  ServerState server_ = ServerState::Unseen;
  Clock::time_point last_working_;  // when the server was last seen working (or the pool made)
  // Whether the log said the server was lost (or not ready) and has not yet said it is back, and
  // since when.
  bool away_announced_ = false;
  std::uint64_t outages_waited_out_ = 0;
  Clock::time_point announced_since_;
  Clock::time_point last_probe_end_;  // when the last probe of an away server failed
  std::chrono::milliseconds next_pause_{0};
  bool probing_ = false;
  std::optional<Error> outage_cause_;  // why the last probe failed
  // Why a connection ended before the server was found away, for the outage's warning, and the
  // lines of such ends the log has not told yet (see tell_of_connection_end_locked).
  std::optional<std::string> loss_cause_;
  std::vector<std::string> untold_ends_;
  Broadcast probe_ended_;
  std::uint64_t outage_ = 0;  // counts the outages
  struct OutageLosses {
    std::uint64_t outage = 0;
    std::uint64_t first_writer = 0;  // who lost the outage's first statement
    bool shared = false;             // another writer lost one too
  };
  std::array<OutageLosses, 64> recent_losses_{};  // by outage % 64
  // The server's limit on connections, as far as the pool has met it.
  std::size_t ceiling_ = kMaxPoolConnections;
  std::size_t announced_ceiling_ = kMaxPoolConnections;  // the ceiling the log last gave
  std::size_t live_ = 0;                                 // connections open, lent or idle
  std::size_t opening_ = 0;                              // connections being opened
  std::optional<std::string> refusal_;                   // the server's words, until announced
  Clock::time_point ceiling_probe_at_;                   // when a limited pool tries one more
  std::atomic<std::uint64_t> next_writer_{1};
  std::atomic<bool> stopped_{false};
  std::atomic<int> statements_in_flight_{0};
};

/// Decides, for the statements of one writer (one row, or one batch and the parts it is split
/// into), whether to send rows again after their connection was lost: while the pool's retry
/// budget lasts, until RetryPolicy::max_attempts sends that held them have been lost alone, and
/// kMaxStatementAttempts sends in all. A loss is shared, and does not count, when another writer
/// lost a statement in the same outage of the server (a restart, sessions terminated together);
/// the writer's own losses, however many and however close together, are never shared with each
/// other, so a row whose own write ends its session is sent at most max_attempts times.
class LossRetries {
 public:
  /// The lost sends that held one row, or rows that were always sent together. Copy it to the
  /// parts of a batch that is split, so that each row keeps its count.
  class Losses {
   public:
    /// Sends lost so far.
    [[nodiscard]] std::size_t sends() const noexcept { return outages_.size(); }

   private:
    friend class LossRetries;
    std::vector<std::uint64_t> outages_;  // the outage of each lost send
  };

  explicit LossRetries(PgPool& pool) noexcept : pool_(pool), writer_(pool.new_writer()) {}

  /// Call when the writer's one statement lost its connection. True when it is to be sent again.
  [[nodiscard]] bool retry_after_loss() { return retry_after_loss(own_); }
  /// Call when a send holding the rows of `losses` lost its connection: counts the loss in
  /// `losses`. True when those rows may be sent again.
  [[nodiscard]] bool retry_after_loss(Losses& losses);
  /// The sends of `losses` that count against its rows: those lost alone, the latest included
  /// (whether it was shared is known once its outage is over).
  [[nodiscard]] int counted(const Losses& losses) const;

 private:
  PgPool& pool_;
  std::uint64_t writer_;
  Losses own_;
};

/// Builds the pool for `database_url` on `executor`, opening no connection: checks the TLS setup
/// (error "Failed to create SSL connector" with OpenSSL's description as cause) and parses the URL
/// (error "Failed to create database connection pool" with the cause: unparsable, no database name,
/// bad sslmode). No password appears in the error.
[[nodiscard]] Result<std::shared_ptr<PgPool>> create_pg_pool(boost::asio::any_io_executor executor,
                                                             std::string_view database_url,
                                                             RetryPolicy retry = RetryPolicy{});

}  // namespace ds::db
