#include "db/pg_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "db/open_failure.hpp"
#include "db/tls_connector.hpp"

namespace ds::db {
namespace asio = boost::asio;
namespace {

// NULL for a session that takes writes, else why not.
constexpr char kTakesWritesSql[] =
    "SELECT CASE WHEN pg_catalog.pg_is_in_recovery() THEN 'in recovery' "
    "WHEN pg_catalog.current_setting('transaction_read_only')::boolean THEN 'read-only' END";

}  // namespace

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

PgPool::PgPool(PrivateTag, asio::any_io_executor executor, ConnectionSettings settings, RetryPolicy retry)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      retry_(retry),
      tls_answered_(executor_, mutex_),
      last_working_(Clock::now()),
      probe_ended_(executor_, mutex_) {}

// Ends that neither an outage nor a new connection followed are told at the latest here.
PgPool::~PgPool() {
  std::lock_guard lock(mutex_);
  tell_untold_ends_locked();
}

asio::awaitable<Result<PooledConnection>> PgPool::get() {
  auto self = shared_from_this();
  // A borrower the server turned away for want of slots goes back in line for the pool's own
  // connections.
  for (;;) {
    if (stopped_) co_await wait_for_the_end();
    auto slot = co_await acquire_slot();
    if (!slot) co_return tl::unexpected(std::move(slot.error()));
    if (stopped_) co_await wait_for_the_end();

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
      const auto candidate_outage = candidate->opened_at_outage();
      candidate.reset();
      std::lock_guard lock(mutex_);
      tell_of_connection_end_locked("Connection could not be recycled: Connection closed", candidate_outage);
      --live_;
      if (server_ == ServerState::Working) server_ = ServerState::Suspect;
    }

    auto opened = co_await open_waiting_out_outages();
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    if (!*opened) continue;
    {
      std::lock_guard lock(mutex_);
      ++opened_;
    }
    slot->transfer();
    co_return PooledConnection(std::move(self), std::move(*opened));
  }
}

asio::awaitable<Result<PgPool::SlotLease>> PgPool::acquire_slot() {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (lent_ < ceiling_ && waiters_.empty()) {
      ++lent_;
    } else if (lent_ >= ceiling_ && ceiling_ < kMaxPoolConnections && opening_ == 0 && now >= ceiling_probe_at_) {
      // The server limited the pool a while ago: see whether it has room for one more now.
      ++ceiling_;
      ceiling_probe_at_ = now + retry_.ceiling_probe_interval;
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
      answers_seen = tls_answered_.generation();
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

    // Another borrower is asking: wait for the end of its asking.
    if (!co_await tls_answered_.wait(answers_seen)) co_return fail("cancelled while waiting for a connection");
  }
}

// What a borrower that needs a new connection does next: open one at once, probe the server (open
// one after `pause`), wait for another borrower's probe to end, or fail with the last probe's error.
struct PgPool::OpenTurn {
  bool probe = false;
  bool wait_for_probe = false;
  std::chrono::milliseconds pause{0};
  std::uint64_t probes_seen = 0;
  std::uint64_t outages_at_start = 0;
  std::optional<Error> give_up;
};

// Ends a probe on every way out, an abandoned borrower included.
class PgPool::ProbeEnd {
 public:
  explicit ProbeEnd(PgPool* pool) noexcept : pool_(pool) {}
  ProbeEnd(const ProbeEnd&) = delete;
  ProbeEnd& operator=(const ProbeEnd&) = delete;
  ~ProbeEnd() {
    if (pool_ == nullptr) return;
    std::lock_guard lock(pool_->mutex_);
    pool_->probing_ = false;
    pool_->last_probe_end_ = Clock::now();
    pool_->probe_ended_.notify();
  }

 private:
  PgPool* pool_;
};

// Counts an opening on every way out; the last one to end settles the ceiling.
class PgPool::Opening {
 public:
  explicit Opening(PgPool& pool) : pool_(pool) {
    std::lock_guard lock(pool_.mutex_);
    ++pool_.opening_;
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  void end_locked() {
    if (!std::exchange(counted_, false)) return;
    --pool_.opening_;
    pool_.settle_ceiling_locked();
  }
  ~Opening() {
    if (!counted_) return;
    std::lock_guard lock(pool_.mutex_);
    end_locked();
  }

 private:
  PgPool& pool_;
  bool counted_ = true;
};

// While the server is only suspect, the probe goes without a pause; while it is away, after a
// pause that doubles from probe to probe. Once the budget is spent, a borrower gives up at once
// with the last probe's error unless no probe has been made for the longest pause.
PgPool::OpenTurn PgPool::open_turn_locked() {
  OpenTurn turn;
  turn.outages_at_start = outage_;
  if (server_ != ServerState::Suspect && server_ != ServerState::Away) return turn;
  if (probing_) {
    turn.wait_for_probe = true;
    turn.probes_seen = probe_ended_.generation();
    return turn;
  }
  if (server_ == ServerState::Suspect) {
    probing_ = turn.probe = true;
    return turn;
  }
  const auto now = Clock::now();
  const bool spent = !budget_left_locked(now);
  if (spent && now - last_probe_end_ < retry_.longest_pause) {
    turn.give_up = *outage_cause_;
    return turn;
  }
  probing_ = turn.probe = true;
  if (!spent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_working_ + retry_.budget - now);
    turn.pause = std::min(next_pause_, left);
    next_pause_ = std::min(next_pause_ * 2, retry_.longest_pause);
  }
  return turn;
}

// Whether a borrower whose opening failed with `failure` (of that kind) waits for the server and
// tries again: a server that is not ready, has no slot left, or went away after it was seen,
// within the budget.
bool PgPool::waits_out_locked(OpenFailure kind, const Error& failure) {
  // A server away before it was ever seen (the check before the fetch, inside a failover or a
  // restart) is waited for as one that went away mid-run.
  const bool away = kind != OpenFailure::Final;
  if (!away || retry_.budget.count() == 0) return false;
  note_away_locked(failure);
  return budget_left_locked(Clock::now());
}

// While the server is away, one borrower at a time probes it and the others wait for the probe's
// end: a restart meets one login attempt at a time, not one per waiting row (see open_turn_locked).
//
// A server that has no slot left for this connection while the pool holds others gives no
// connection and no error: the borrower is to wait for one of the pool's connections.
asio::awaitable<Result<std::unique_ptr<PgConnection>>> PgPool::open_waiting_out_outages() {
  for (;;) {
    if (stopped_) co_await wait_for_the_end();
    OpenTurn turn;
    {
      std::lock_guard lock(mutex_);
      turn = open_turn_locked();
    }
    if (turn.give_up) co_return tl::unexpected(std::move(*turn.give_up));
    if (turn.wait_for_probe) {
      if (!co_await probe_ended_.wait(turn.probes_seen)) co_return fail("cancelled while waiting for a connection");
      continue;
    }
    const ProbeEnd probe_end(turn.probe ? this : nullptr);
    if (turn.pause.count() > 0) {
      asio::steady_timer timer(executor_, turn.pause);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail("cancelled while waiting for a connection");
    }
    Opening opening(*this);
    auto opened = co_await open_connection();
    if (opened) {
      (*opened)->set_stall_limit(retry_.stall_limit);
      (*opened)->set_opened_at_outage(turn.outages_at_start);
      (*opened)->set_end_listener([pool = weak_from_this(), outages_at_start = turn.outages_at_start](
                                      const std::string& reason, bool under_statement) {
        if (auto self = pool.lock()) self->note_connection_end(reason, under_statement, outages_at_start);
      });
      if (auto writable = co_await check_takes_writes(**opened); !writable) opened = tl::unexpected(writable.error());
    }
    if (opened) {
      {
        std::lock_guard lock(mutex_);
        ++live_;
        // Openings that were under way when the server refused one show what it really takes.
        if (live_ > ceiling_) ceiling_ = live_;
        opening.end_locked();
      }
      note_opened(turn.outages_at_start);
      co_return opened;
    }
    const auto kind = classify_open_failure(opened.error().message());
    std::lock_guard lock(mutex_);
    if (kind == OpenFailure::ServerFull && lower_ceiling_locked(opened.error())) {
      opening.end_locked();
      co_return std::unique_ptr<PgConnection>();
    }
    opening.end_locked();
    if (!waits_out_locked(kind, opened.error())) co_return opened;
  }
}

// A session that cannot take writes (a standby, or sessions made read-only) fails the opening as
// a server that is not ready: the rows wait for a primary. A pooler may leave the session inside a
// transaction after the check, which is ended here so that the session is lent clean.
asio::awaitable<Result<void>> PgPool::check_takes_writes(PgConnection& connection) {
  if (auto asked = co_await connection.execute(kTakesWritesSql, {}); !asked) co_return asked;
  const auto answer = connection.last_first_value();
  if (auto ended = co_await connection.commit_open_transaction(); !ended) co_return ended;
  if (!answer) co_return Result<void>{};
  co_return fail(fmt::format(
      "the server {} {}",
      *answer == "in recovery" ? "is in recovery (a standby)" : "has read-only sessions (transaction_read_only is on)",
      kTakesNoWrites));
}

void PgPool::stop_lending() { stopped_ = true; }

std::uint64_t PgPool::outages_waited_out() const {
  std::lock_guard lock(mutex_);
  return outages_waited_out_;
}

std::optional<Error> PgPool::outage_cause() const {
  std::lock_guard lock(mutex_);
  return outage_cause_;
}

// A borrower of a stopped pool waits until the process ends.
asio::awaitable<void> PgPool::wait_for_the_end() {
  asio::steady_timer never(executor_, asio::steady_timer::time_point::max());
  for (;;) co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::uint64_t PgPool::outages_noted() const {
  std::lock_guard lock(mutex_);
  return outage_;
}

void PgPool::note_working(std::uint64_t outages_at_send) {
  std::lock_guard lock(mutex_);
  if (outages_at_send != outage_) return;
  last_working_ = Clock::now();
  server_ = ServerState::Working;
  outage_cause_.reset();
}

// A session that was open before a loss may still answer while the server ends its sessions one by
// one (a fast shutdown signals them in turn, and a busy machine may take a while): only a session
// the server let in after the loss shows it back. A connection whose opening began before the
// loss was noted may be one it let in just before it went away, and shows nothing.
void PgPool::note_opened(std::uint64_t outages_at_start) {
  std::lock_guard lock(mutex_);
  if (outages_at_start != outage_) return;
  if (!untold_ends_.empty()) tell_untold_ends_locked();
  last_working_ = Clock::now();
  if (away_announced_) {
    const std::chrono::duration<double> away = last_working_ - announced_since_;
    log::logger(kPoolLogTarget)->info("database connection is back after {:.1f} s", away.count());
    away_announced_ = false;
    ++outages_waited_out_;
  }
  server_ = ServerState::Working;
  outage_cause_.reset();
}

// An outage gives one warning, whatever the number of connections it ends: a connection that
// ends under a statement while the pool waits out lost servers leaves its words to the warning of
// the loss that follows (note_lost); the ends of the connections an outage already took are no
// news. Without a retry budget there is no outage to tell of, and each end is a warning.
void PgPool::note_connection_end(const std::string& reason, bool /*under_statement*/, std::uint64_t opened_at_outage) {
  std::lock_guard lock(mutex_);
  if (!loss_cause_ && !away_announced_ && opened_at_outage == outage_) loss_cause_ = reason;
  tell_of_connection_end_locked(fmt::format("Connection error: {}", reason), opened_at_outage);
}

// A connection opened before the latest outage that ends now ended with it, even if the log has
// said since that the server is back: no news. Another end is news, but whether it is an outage
// is known only from what comes next: the line waits until a new connection gets through (then it
// is a warning of its own; a statement answered proves nothing, as a server shutting down answers
// what it had finished) or the server is found away (then the outage's one warning tells of it,
// with its words).
void PgPool::tell_of_connection_end_locked(const std::string& line, std::uint64_t opened_at_outage) {
  auto logger = log::logger(kPoolLogTarget);
  if (away_announced_ || opened_at_outage != outage_) {
    logger->debug("{}", line);
  } else if (retry_.budget.count() > 0) {
    logger->debug("{}", line);
    untold_ends_.push_back(line);
  } else {
    logger->warn("{}", line);
  }
}

void PgPool::tell_untold_ends_locked() {
  for (const auto& line : untold_ends_) log::logger(kPoolLogTarget)->warn("{}", line);
  untold_ends_.clear();
  loss_cause_.reset();
}

std::optional<std::uint64_t> PgPool::note_lost(std::uint64_t writer) {
  if (retry_.budget.count() == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  note_away_locked(Error("the connection to the server was lost"));
  auto& entry = recent_losses_[outage_ % recent_losses_.size()];
  if (entry.outage != outage_) {
    entry = {outage_, writer, false};
  } else if (entry.first_writer != writer) {
    entry.shared = true;
  }
  if (!budget_left_locked(Clock::now())) return std::nullopt;
  return outage_;
}

bool PgPool::lost_by_others(std::uint64_t outage, std::uint64_t writer) const {
  std::lock_guard lock(mutex_);
  const auto& entry = recent_losses_[outage % recent_losses_.size()];
  return entry.outage == outage && (entry.shared || entry.first_writer != writer);
}

// Each outage counts on its own for the rows' tries, but the log says the server was lost once
// until a new connection shows it back: losses between (more sessions of one shutdown ending) are
// the same trouble to the reader.
void PgPool::note_away_locked(const Error& cause) {
  // The words of the connection's end that started it say more than the loss or the failed
  // opening that followed.
  outage_cause_ = loss_cause_ ? Error(*std::exchange(loss_cause_, std::nullopt)) : cause;
  untold_ends_.clear();  // the outage's warning tells of them
  if (server_ == ServerState::Away) return;
  const auto budget_seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_.budget).count();
  if (!away_announced_) {
    if (server_ == ServerState::Unseen) {
      log::logger(kPoolLogTarget)
          ->warn("database not ready ({}); waiting for up to {} s", outage_cause_->message(), budget_seconds);
    } else {
      log::logger(kPoolLogTarget)
          ->warn("database connection lost; retrying for up to {} s ({})", budget_seconds, outage_cause_->message());
    }
    away_announced_ = true;
    announced_since_ = Clock::now();
  }
  server_ = ServerState::Away;
  ++outage_;
  next_pause_ = retry_.first_pause;
}

namespace {

// The server's own words in libpq's description of a refused login.
std::string server_words(std::string_view message) {
  for (const std::string_view marker : {"FATAL:", "failed:"}) {
    if (const auto at = message.rfind(marker); at != std::string_view::npos) {
      auto words = message.substr(at + marker.size());
      while (!words.empty() && words.front() == ' ') words.remove_prefix(1);
      if (!words.empty()) return std::string(words);
    }
  }
  return std::string(message);
}

}  // namespace

// A refusal for want of slots while the pool holds connections: the connections it holds are
// what the server gives it. False when it holds none.
bool PgPool::lower_ceiling_locked(const Error& refusal) {
  if (live_ == 0) return false;
  ceiling_ = live_;
  ceiling_probe_at_ = Clock::now() + retry_.ceiling_probe_interval;
  refusal_ = server_words(refusal.message());
  return true;
}

// Once no opening is under way, the ceiling is what the server took: a ceiling lower than the one
// last announced gets the one warning, a higher one (a probe that got through) an info line.
void PgPool::settle_ceiling_locked() {
  grant_waiters_locked();
  if (opening_ != 0) return;
  if (ceiling_ < announced_ceiling_) {
    log::logger(kPoolLogTarget)
        ->warn("the server refused more connections ({}); going on with {}", refusal_.value_or("no reason given"),
               ceiling_);
    announced_ceiling_ = ceiling_;
  } else if (ceiling_ > announced_ceiling_) {
    log::logger(kPoolLogTarget)->info("the server took one more connection; going on with {}", ceiling_);
    announced_ceiling_ = ceiling_;
  }
  refusal_.reset();
}

bool PgPool::budget_left_locked(Clock::time_point now) const { return now < last_working_ + retry_.budget; }

void PgPool::set_tls_answer(TlsAnswer answer) {
  std::lock_guard lock(mutex_);
  tls_answer_ = answer;
  tls_answered_.notify();
}

void PgPool::release_slot() {
  std::lock_guard lock(mutex_);
  release_slot_locked();
}

// A freed slot goes straight to the first waiter, so a newcomer cannot overtake the queue.
void PgPool::release_slot_locked() {
  --lent_;
  grant_waiters_locked();
}

void PgPool::grant_waiters_locked() {
  while (!waiters_.empty() && lent_ < ceiling_) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    ++lent_;
    next->queued = false;
    next->granted = true;
    next->timer.expires_at(asio::steady_timer::time_point::min());
  }
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) noexcept {
  std::unique_ptr<PgConnection> discarded;
  {
    std::lock_guard lock(mutex_);
    // A closed connection waits in the queue to be reported at its next checkout. One that still
    // runs a statement (its borrower was abandoned mid-call) cannot be lent again.
    // One given up for a stalled statement was reported with its loss. One that sent a large
    // statement is closed to free the buffer libpq keeps for it.
    if (connection && !connection->stalled() &&
        (connection->is_closed() || (connection->is_reusable() && !connection->holds_large_buffer()))) {
      idle_.push_back(std::move(connection));
    } else if (connection) {
      discarded = std::move(connection);
      --live_;
    }
    release_slot_locked();
  }
}

PgPool::Status PgPool::status() const {
  std::lock_guard lock(mutex_);
  return Status{lent_, idle_.size(), waiters_.size(), opened_, ceiling_};
}

bool LossRetries::retry_after_loss(Losses& losses) {
  const auto outage = pool_.note_lost(writer_);
  if (!outage) return false;
  losses.outages_.push_back(*outage);
  if (losses.outages_.size() >= static_cast<std::size_t>(kMaxStatementAttempts)) return false;
  return counted(losses) < pool_.retry_policy().max_attempts;
}

int LossRetries::counted(const Losses& losses) const {
  if (losses.outages_.empty()) return 0;
  const auto alone = std::count_if(losses.outages_.begin(), losses.outages_.end() - 1,
                                   [this](std::uint64_t earlier) { return !pool_.lost_by_others(earlier, writer_); });
  return static_cast<int>(alone) + 1;
}

Result<std::shared_ptr<PgPool>> create_pg_pool(asio::any_io_executor executor, std::string_view database_url,
                                               RetryPolicy retry) {
  auto connector = TlsConnector::create();
  if (!connector) return tl::unexpected(std::move(connector.error()).context("Failed to create SSL connector"));

  SettingsDefaults defaults;
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') defaults.user = user;
  defaults.trust_file = connector->trust_file;
  defaults.trust_file_owner = connector->trust_file_owner;
  defaults.tls_variables = tls_variables_from_environment();
  if (const char* attrs = std::getenv("PGTARGETSESSIONATTRS")) defaults.target_session_attrs_variable = attrs;
  auto settings = ConnectionSettings::from_url(database_url, defaults);
  if (!settings) {
    return tl::unexpected(std::move(settings.error()).context("Failed to create database connection pool"));
  }
  if (auto read = settings->read_root_certificate(); !read) {
    return tl::unexpected(std::move(read.error()).context("Failed to create database connection pool"));
  }
  return std::make_shared<PgPool>(PgPool::PrivateTag{}, std::move(executor), std::move(*settings), retry);
}

}  // namespace ds::db
