#include "db/row_pipeline.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "db/row_arrays.hpp"

namespace ds::db {
namespace asio = boost::asio;
namespace {

// undefined_prepared_statement and duplicate_prepared_statement: a session that does not keep
// the statement this lane prepared, or that holds the name already.
constexpr std::string_view kNoSuchStatement = "26000";
constexpr std::string_view kStatementExists = "42P05";

// The server process that runs this session's statement, as int4 in binary.
constexpr char kServerProcessSql[] = "SELECT pg_backend_pid()";

// A name for `sql` that no other statement text shares (as far as a 64-bit FNV-1a tells): behind a
// pooler a session may hold statements of other clients, and this program's name must mean its
// own text.
std::string statement_name(std::string_view sql) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : sql) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("backfill_mint_accounts_{:016x}", hash);
}

Error failed_insert(Error cause) { return std::move(cause).context("failed inserting mint account db"); }

// What resumes a write waiting for its row's outcome: its coroutine's completion handler.
struct Wake {
  virtual ~Wake() = default;
  virtual void operator()() = 0;
};
template <class Handler>
struct WakeWith final : Wake {
  explicit WakeWith(Handler h) : handler(std::move(h)) {}
  void operator()() override { std::move(handler)(); }
  Handler handler;
};

}  // namespace

// One row's write, which lives in the frame of the write() waiting for it.
struct RowPipeline::Entry {
  explicit Entry(const MintAccountRow& of) : row(&of), params(of) {}
  const MintAccountRow* row;
  RowParams params;
  // After a loss: the writer its losses count for, and that it goes in a flight of its own.
  std::shared_ptr<LossRetries> retries;
  LossRetries::Losses losses;
  bool alone = false;
  std::optional<Result<std::uint64_t>> outcome;
  std::unique_ptr<Wake> wake;
};

std::shared_ptr<RowPipeline> RowPipeline::create(std::shared_ptr<PgPool> pool, bool skip_unchanged, std::size_t depth) {
  return std::make_shared<RowPipeline>(PrivateTag{}, std::move(pool), skip_unchanged, depth);
}

RowPipeline::RowPipeline(PrivateTag, std::shared_ptr<PgPool> pool, bool skip_unchanged, std::size_t depth)
    : pool_(std::move(pool)),
      sql_(row_sql(skip_unchanged)),
      name_(statement_name(sql_)),
      depth_(std::max<std::size_t>(depth, 1)) {}

RowPipeline::~RowPipeline() = default;

asio::awaitable<Result<std::uint64_t>> RowPipeline::write(const MintAccountRow& row) {
  if (!executor_) executor_.emplace(co_await asio::this_coro::executor);
  Entry entry(row);
  // The row joins the queue only once its wake is in place: a lane may start, and even settle the
  // row, before this coroutine has suspended.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &entry](auto handler) {
        entry.wake = std::make_unique<WakeWith<decltype(handler)>>(std::move(handler));
        waiting_.push_back(&entry);
        start_lanes();
      },
      asio::use_awaitable);
  co_return std::move(*entry.outcome);
}

void RowPipeline::complete(Entry& entry, Result<std::uint64_t> outcome) {
  entry.outcome = std::move(outcome);
  // The write goes on in a turn of the loop of its own, not inside the lane that settled it.
  asio::post(*executor_, [wake = std::move(entry.wake)] { (*wake)(); });
}

// A lane for the rows that wait beyond what the lanes between flights will take, up to the pool's
// connections.
void RowPipeline::start_lanes() {
  while (lanes_ < kMaxPoolConnections && waiting_.size() > ready_ * depth_) {
    ++lanes_;
    ++ready_;
    asio::co_spawn(
        *executor_, [self = shared_from_this()] { return self->run_lane(); }, asio::detached);
  }
}

asio::awaitable<void> RowPipeline::run_lane() {
  auto connection = co_await pool_->get();
  if (!connection) {
    // One row fails for each opening that fails, as a row that finds no connection does; the
    // others wait for the next lane.
    std::vector<Entry*> window;
    take_window(window, 1);
    for (auto* entry : window) {
      complete(*entry, tl::unexpected(Error(connection.error()).context("failed to get postgres client from pool")));
    }
  } else {
    if (!own_session_known_) co_await learn_whose_session(**connection);
    std::vector<Entry*> window;
    std::vector<PipelineAnswer> answers;
    for (;;) {
      // A session not yet seen to commit each statement by itself carries one row at a time, and
      // so does every session a pooler hands out per transaction.
      const std::size_t most = (*connection)->autocommits() && !pooled_ ? depth_ : 1;
      take_window(window, most);
      if (window.empty()) {
        // Rows whose write just ended come back with their next row within a turn of the loop.
        co_await asio::post(*executor_, asio::use_awaitable);
        take_window(window, most);
        if (window.empty()) break;
      }
      // A session that ended while the lane waited (a server that ends its sessions) has not had
      // these rows: they go back to the head of the queue, and a fresh connection takes them.
      if (!(*connection)->check_open()) {
        waiting_.insert(waiting_.begin(), window.begin(), window.end());
        break;
      }
      const bool usable = co_await fly(**connection, window, answers);
      if (!usable) break;
    }
    // The next borrower sends one statement at a time.
    if ((*connection)->in_pipeline()) (void)(*connection)->exit_pipeline();
  }
  --ready_;
  --lanes_;
  start_lanes();
}

// The rows at the head of the queue: up to `most` of them and kFlightBytes, or a row that goes
// alone (or is larger) by itself.
void RowPipeline::take_window(std::vector<Entry*>& window, std::size_t most) {
  window.clear();
  std::size_t bytes = 0;
  while (!waiting_.empty() && window.size() < most) {
    Entry* entry = waiting_.front();
    const auto& row = *entry->row;
    const std::size_t row_bytes = row.program_derived_address.size() + row.bytes.size() + row.deserialized_data.size();
    if (!window.empty() && (entry->alone || bytes + row_bytes > kFlightBytes)) break;
    window.push_back(entry);
    waiting_.pop_front();
    bytes += row_bytes;
    if (entry->alone) break;
  }
}

// Sends `window` in one flight on `connection` and settles every row of it. False when the
// connection is no longer fit for another flight.
asio::awaitable<bool> RowPipeline::fly(PgConnection& connection, std::vector<Entry*>& window,
                                       std::vector<PipelineAnswer>& answers) {
  --ready_;
  std::vector<Fate> fates(window.size(), Fate::Lost);
  Error lost("the connection was lost with the row in flight");
  bool usable = false;
  {
    const PgPool::StatementInFlight in_flight(*pool_);
    const auto outages = pool_->outages_noted();
    const bool named = named_;
    const bool prepare = named && !connection.prepared(name_);
    const bool autocommits = connection.autocommits();
    Result<void> sent;
    if (!connection.in_pipeline() && !connection.enter_pipeline()) sent = fail("libpq would not enter pipeline mode");
    if (sent && prepare) sent = connection.queue_prepare(name_.c_str(), sql_, kRowParamTypes);
    for (auto* entry : window) {
      if (!sent) break;
      sent = connection.queue_statement(sql_, entry->params.params(), named ? name_.c_str() : nullptr);
    }
    const std::size_t first = prepare ? 1 : 0;
    answers.assign(first + window.size(), PipelineAnswer{});
    if (sent) sent = co_await connection.read_pipeline(answers);
    if (prepare) {
      if (answers[0].kind == PipelineAnswer::Kind::Done) {
        connection.note_prepared(name_);
      } else if (answers[0].kind == PipelineAnswer::Kind::Refused && !means_lost(answers[0].sqlstate)) {
        turn_unnamed();
      }
    }
    bool answered = false;  // by a server that works
    for (std::size_t i = 0; i < window.size(); ++i) {
      const auto& answer = answers[first + i];
      if (answer.kind == PipelineAnswer::Kind::Done) {
        answered = true;
        fates[i] = Fate::Written;
      } else if (answer.kind == PipelineAnswer::Kind::Refused && named && answer.sqlstate == kNoSuchStatement) {
        turn_unnamed();
        fates[i] = Fate::Again;
      } else if (answer.kind == PipelineAnswer::Kind::Refused && !means_lost(answer.sqlstate)) {
        answered = true;
        fates[i] = Fate::Refused;
        complete(*window[i], tl::unexpected(failed_insert(answer.error)));
      }
    }
    if (!sent) {
      lost = std::move(sent.error());
      // On a session that commits each statement by itself, an answered row is written; on one
      // not seen to do so, it may wait in a transaction that the loss ended.
      for (auto& fate : fates) {
        if (fate == Fate::Written && !autocommits) fate = Fate::Lost;
      }
    } else if (connection.transaction_idle()) {
      if (!autocommits) connection.note_autocommits();
    } else {
      // A session kept inside a transaction: the rows count once COMMIT has ended it.
      Result<void> committed = fail("the pipeline did not end");
      if (connection.exit_pipeline()) committed = co_await connection.commit_open_transaction();
      if (!committed) {
        const bool commit_lost = connection.lost_in_last_command();
        for (std::size_t i = 0; i < window.size(); ++i) {
          if (fates[i] != Fate::Written) continue;
          if (commit_lost) {
            fates[i] = Fate::Lost;
          } else {
            fates[i] = Fate::Refused;
            complete(*window[i], tl::unexpected(failed_insert(Error(committed.error()))));
          }
        }
        if (commit_lost) lost = std::move(committed.error());
      }
    }
    if (answered) pool_->note_working(outages);
    usable = sent && connection.is_reusable();
  }
  settle(window, std::span<const PipelineAnswer>(answers).last(window.size()), fates, lost);
  ++ready_;
  start_lanes();
  co_return usable;
}

// Completes the written rows, and sends the lost ones and those to send again back to the head
// of the queue, in their order, or fails a lost one whose tries are spent.
void RowPipeline::settle(std::vector<Entry*>& window, std::span<const PipelineAnswer> answers, std::vector<Fate>& fates,
                         const Error& lost) {
  std::shared_ptr<LossRetries> flight_losses;  // the writer of this flight's losses
  std::vector<Entry*> again;
  for (std::size_t i = 0; i < window.size(); ++i) {
    Entry& entry = *window[i];
    switch (fates[i]) {
      case Fate::Written: complete(entry, answers[i].rows); break;
      case Fate::Refused: break;
      case Fate::Again: again.push_back(&entry); break;
      case Fate::Lost:
        if (!entry.retries) {
          if (!flight_losses) flight_losses = std::make_shared<LossRetries>(*pool_);
          entry.retries = flight_losses;
        }
        if (entry.retries->retry_after_loss(entry.losses)) {
          entry.alone = true;
          again.push_back(&entry);
        } else {
          complete(entry, tl::unexpected(failed_insert(lost)));
        }
        break;
    }
  }
  waiting_.insert(waiting_.begin(), again.begin(), again.end());
}

// A pooler that hands out server sessions per transaction (pgbouncer in transaction mode) tells a
// client session id of its own: the server's process then differs from the one the session was
// told at its start. Such a pooler may hand each transaction of a flight to another server
// session while the flight's later statements are on their way, which some (pgbouncer 1.18) do
// not follow: sessions behind one carry one row at a time, as the statement parsed for each.
asio::awaitable<void> RowPipeline::learn_whose_session(PgConnection& connection) {
  Result<void> asked;
  {
    const PgPool::StatementInFlight in_flight(*pool_);
    asked = co_await connection.execute(kServerProcessSql, {});
  }
  const auto& value = connection.last_first_value();
  if (own_session_known_) co_return;                      // another lane learnt it meanwhile
  if (!asked || !value || value->size() != 4) co_return;  // the next lane asks again
  std::uint32_t process = 0;
  for (const char byte : *value) process = (process << 8) | static_cast<unsigned char>(byte);
  own_session_known_ = true;
  if (static_cast<int>(process) == connection.backend_pid()) co_return;
  pooled_ = true;
  if (named_) {
    named_ = false;
    log::logger(kPoolLogTarget)
        ->info(
            "the database is reached through a pooler that hands out server sessions per transaction; each "
            "connection carries one row at a time, as the statement parsed for each row");
  }
}

void RowPipeline::turn_unnamed() {
  if (!named_) return;
  named_ = false;
  log::logger(kPoolLogTarget)
      ->info(
          "the server does not keep the row statement prepared on a session (a pooler that hands out sessions per "
          "transaction?); going on with the statement parsed for each row");
}

}  // namespace ds::db
