#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.hpp"
#include "db/connection_settings.hpp"
#include "db/pg_connection.hpp"

namespace ds::db {

/// The most connections the pool lends at once; it does not follow the run's concurrency.
inline constexpr std::size_t kMaxPoolConnections = 16;

class PgPool;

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
/// lent again first in, first out, new connections opened on demand, no time limits anywhere.
/// Borrowers that find every connection lent wait in arrival order. Thread-safe.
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
  };

  struct PrivateTag {
    explicit PrivateTag() = default;
  };
  /// Use create_pg_pool or try_create_pg_pool.
  PgPool(PrivateTag, boost::asio::any_io_executor executor, ConnectionSettings settings);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  /// Lends a connection: waits (without limit) while kMaxPoolConnections are lent, then takes the
  /// connection idle longest, discarding those found closed with the warning "Connection could not
  /// be recycled: Connection closed" (the check sends nothing to the server), or opens a new one.
  /// Fails when opening fails (libpq's description, no password) or the wait is cancelled.
  [[nodiscard]] boost::asio::awaitable<Result<PooledConnection>> get();

  /// A snapshot of the counts, for tests and diagnostics.
  [[nodiscard]] Status status() const;

 private:
  friend class PooledConnection;
  struct Waiter;
  class SlotLease;

  // What the server answered to TLS, for a `prefer` plan: not asked yet, being asked by the first
  // opening, answered, or not known because the first opening failed.
  enum class TlsAnswer : std::uint8_t { Unknown, Asking, Accepted, Declined, Unanswered };

  [[nodiscard]] boost::asio::awaitable<Result<SlotLease>> acquire_slot();
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<PgConnection>>> open_connection();
  void set_tls_answer(TlsAnswer answer);
  void release_slot();
  void release_slot_locked();
  void give_back(std::unique_ptr<PgConnection> connection) noexcept;

  boost::asio::any_io_executor executor_;
  const ConnectionSettings settings_;

  mutable std::mutex mutex_;
  std::size_t lent_ = 0;
  std::uint64_t opened_ = 0;
  std::deque<std::unique_ptr<PgConnection>> idle_;
  std::list<Waiter*> waiters_;
  TlsAnswer tls_answer_ = TlsAnswer::Unknown;
  std::uint64_t tls_answers_ = 0;           // counts the ends of asking, so a waiter knows it was woken
  boost::asio::steady_timer tls_answered_;  // never expires; cancelled when an asking ends
};

/// Builds the pool for `database_url` on `executor`, opening no connection: checks the TLS setup
/// (error "Failed to create SSL connector" with OpenSSL's description as cause) and parses the URL
/// (error "Failed to create database connection pool" with the cause: unparsable, no database name,
/// bad sslmode). No password appears in the error.
[[nodiscard]] Result<std::shared_ptr<PgPool>> try_create_pg_pool(boost::asio::any_io_executor executor,
                                                                 std::string_view database_url);

/// As try_create_pg_pool, but a failure ends the process with status 101 and the message
/// "Failed to create SSL connector: {cause}" or "Failed to create database connection pool: {cause}".
[[nodiscard]] std::shared_ptr<PgPool> create_pg_pool(boost::asio::any_io_executor executor,
                                                     std::string_view database_url);

}  // namespace ds::db
