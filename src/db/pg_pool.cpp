#include "db/pg_pool.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "db/tls_connector.hpp"

namespace ds::db {
namespace asio = boost::asio;

// A borrower waiting for a slot. It lives in the borrower's coroutine frame, so the frame's
// destruction (an abandoned borrower) takes it out of the queue or passes on a slot it was given.
struct PgPool::Waiter {
  explicit Waiter(PgPool& owner) : pool(owner), timer(owner.executor_, asio::steady_timer::time_point::max()) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    std::lock_guard lock(pool.mutex_);
    if (queued) {
      pool.waiters_.erase(position);
    } else if (granted) {
      pool.release_slot_locked();
    }
  }

  PgPool& pool;
  // Woken by moving its expiry to the past: that cancels a wait in progress, and makes a wait
  // that has not started yet finish at once. Touched only under the pool's mutex.
  asio::steady_timer timer;
  std::list<Waiter*>::iterator position;
  bool queued = false;
  bool granted = false;
};

// One of the kMaxPoolConnections slots, held from the moment it is granted until a connection is
// lent with it or the attempt to get one fails.
class PgPool::SlotLease {
 public:
  explicit SlotLease(PgPool* pool) noexcept : pool_(pool) {}
  SlotLease(SlotLease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  SlotLease& operator=(SlotLease&&) = delete;
  ~SlotLease() {
    if (pool_ != nullptr) pool_->release_slot();
  }
  // The slot now travels with a PooledConnection.
  void transfer() noexcept { pool_ = nullptr; }

 private:
  PgPool* pool_;
};

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->give_back(std::move(connection_));
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (pool_) pool_->give_back(std::move(connection_));
}

PgPool::PgPool(PrivateTag, asio::any_io_executor executor, ConnectionSettings settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      tls_answered_(executor_, asio::steady_timer::time_point::max()) {}

PgPool::~PgPool() = default;

asio::awaitable<Result<PooledConnection>> PgPool::get() {
  auto self = shared_from_this();
  auto slot = co_await acquire_slot();
  if (!slot) co_return tl::unexpected(std::move(slot.error()));

  for (;;) {
    std::unique_ptr<PgConnection> candidate;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      candidate = std::move(idle_.front());
      idle_.pop_front();
    }
    if (candidate->check_open()) {
      slot->transfer();
      co_return PooledConnection(std::move(self), std::move(candidate));
    }
    log::logger(kPoolLogTarget)->warn("Connection could not be recycled: Connection closed");
  }

  auto opened = co_await open_connection();
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  {
    std::lock_guard lock(mutex_);
    ++opened_;
  }
  slot->transfer();
  co_return PooledConnection(std::move(self), std::move(*opened));
}

asio::awaitable<Result<PgPool::SlotLease>> PgPool::acquire_slot() {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (lent_ < kMaxPoolConnections && waiters_.empty()) {
      ++lent_;
    } else {
      waiter.emplace(*this);
      waiter->position = waiters_.insert(waiters_.end(), &*waiter);
      waiter->queued = true;
    }
  }
  if (!waiter) co_return SlotLease(this);

  // The wait starts under the mutex, so a grant cannot slip in between the check and the wait.
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, entry = &*waiter](auto handler) {
        std::lock_guard lock(mutex_);
        entry->timer.async_wait(std::move(handler));
      },
      token);

  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = std::exchange(waiter->granted, false);
    if (!granted && waiter->queued) {
      waiters_.erase(waiter->position);
      waiter->queued = false;
    }
  }
  if (!granted) co_return fail("cancelled while waiting for a connection");
  co_return SlotLease(this);
}

// With `prefer`, a server without TLS makes every connection ask for TLS in vain and connect a
// second time. So while the pool's first connection is being opened, other openers wait for it;
// afterwards they open side by side, straight in plain text if the server declined. If that first
// opening fails, nobody waits again: openings go their usual way until one shows the answer.
asio::awaitable<Result<std::unique_ptr<PgConnection>>> PgPool::open_connection() {
  if (settings_.tls_plan() != TlsPlan::Preferred) co_return co_await PgConnection::open(executor_, settings_);

  for (;;) {
    TlsAnswer answer = TlsAnswer::Unknown;
    std::uint64_t answers_seen = 0;
    {
      std::lock_guard lock(mutex_);
      answer = tls_answer_;
      answers_seen = tls_answers_;
      if (answer == TlsAnswer::Unknown) tls_answer_ = TlsAnswer::Asking;
    }
    if (answer == TlsAnswer::Unknown) {
      // Ends the asking on every way out, an abandoned borrower included: then the next opener asks.
      struct AnswerOnExit {
        PgPool& pool;
        TlsAnswer answer = TlsAnswer::Unanswered;
        ~AnswerOnExit() { pool.set_tls_answer(answer); }
      } answer_on_exit{*this};
      auto opened = co_await PgConnection::open(executor_, settings_);
      if (opened) answer_on_exit.answer = (*opened)->tls_in_use() ? TlsAnswer::Accepted : TlsAnswer::Declined;
      co_return opened;
    }
    if (answer != TlsAnswer::Asking) {
      auto opened = co_await PgConnection::open(executor_, settings_, answer == TlsAnswer::Declined);
      if (opened && answer == TlsAnswer::Unanswered) {
        set_tls_answer((*opened)->tls_in_use() ? TlsAnswer::Accepted : TlsAnswer::Declined);
      }
      co_return opened;
    }

    // Another borrower is asking: wait for the end of its asking. The wait starts under the mutex,
    // so that end cannot slip in between the check above and the wait.
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, answers_seen](auto handler) {
          std::lock_guard lock(mutex_);
          if (tls_answers_ == answers_seen) {
            tls_answered_.async_wait(std::move(handler));
          } else {
            asio::post(executor_,
                       [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code{}); });
          }
        },
        token);
    std::lock_guard lock(mutex_);
    // Woken while the same asking goes on: the wait itself was cancelled.
    if (tls_answers_ == answers_seen) co_return fail("cancelled while waiting for a connection");
  }
}

void PgPool::set_tls_answer(TlsAnswer answer) {
  std::lock_guard lock(mutex_);
  tls_answer_ = answer;
  ++tls_answers_;
  tls_answered_.cancel();
}

void PgPool::release_slot() {
  std::lock_guard lock(mutex_);
  release_slot_locked();
}

// A freed slot goes straight to the first waiter, so a newcomer cannot overtake the queue.
void PgPool::release_slot_locked() {
  if (waiters_.empty()) {
    --lent_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->queued = false;
  next->granted = true;
  next->timer.expires_at(asio::steady_timer::time_point::min());
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) noexcept {
  std::unique_ptr<PgConnection> discarded;
  {
    std::lock_guard lock(mutex_);
    // A closed connection waits in the queue to be reported at its next checkout. One that still
    // runs a statement (its borrower was abandoned mid-call) cannot be lent again.
    if (connection && (connection->is_reusable() || connection->is_closed())) {
      idle_.push_back(std::move(connection));
    } else {
      discarded = std::move(connection);
    }
    release_slot_locked();
  }
}

PgPool::Status PgPool::status() const {
  std::lock_guard lock(mutex_);
  return Status{lent_, idle_.size(), waiters_.size(), opened_};
}

Result<std::shared_ptr<PgPool>> try_create_pg_pool(asio::any_io_executor executor, std::string_view database_url) {
  auto connector = TlsConnector::create();
  if (!connector) return tl::unexpected(std::move(connector.error()).context("Failed to create SSL connector"));

  SettingsDefaults defaults;
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') defaults.user = user;
  defaults.trust_file = connector->trust_file;
  auto settings = ConnectionSettings::from_url(database_url, defaults);
  if (!settings) {
    return tl::unexpected(std::move(settings.error()).context("Failed to create database connection pool"));
  }
  if (connector->cert_dir_ignored && settings->tls_plan() != TlsPlan::Disabled) {
    log::logger(kPoolLogTarget)
        ->warn("SSL_CERT_DIR is not used for database connections; servers are verified against {}",
               connector->trust_file);
  }
  return std::make_shared<PgPool>(PgPool::PrivateTag{}, std::move(executor), std::move(*settings));
}

std::shared_ptr<PgPool> create_pg_pool(asio::any_io_executor executor, std::string_view database_url) {
  auto pool = try_create_pg_pool(std::move(executor), database_url);
  if (!pool) {
    std::string message;
    for (const auto& part : pool.error().chain()) {
      if (!message.empty()) message += ": ";
      message += part;
    }
    abort_with_message(message);
  }
  return std::move(*pool);
}

}  // namespace ds::db
