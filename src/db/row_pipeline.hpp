#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/pg_pool.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::db {

/// A flight holds at most this many bytes of rows (a larger row flies alone): big rows spread over
/// the connections, and libpq's buffer of each stays small.
inline constexpr std::size_t kFlightBytes = std::size_t{2} << 20;

/// Writes rows one statement and one transaction each, as upsert_mint_account_row does, but with
/// several rows in flight on each connection, in libpq's pipeline mode with a sync point after
/// every row: each connection (a lane) takes up to `depth` of the rows that wait (and kFlightBytes), sends them in
/// one flight and reads their answers, so that the server goes from one row to the next without
/// waiting for the client. Up to kMaxPoolConnections lanes run at once, as rows wait for them;
/// a lane gives its connection back when no row waits.
///
/// A row counts as written once every answer of its flight has come and the session is idle, or
/// was made so by a COMMIT (a pooler may keep a session inside a transaction of its own; see
/// PgConnection::commit_open_transaction). A row the server refuses fails alone. A connection lost
/// with rows in flight sends those rows (the ones answered included, whose commit was not seen)
/// down the loss rules, as the rows of one writer (LossRetries): each that may go again goes alone,
/// in a flight of its own, so a row whose own write ends its session ends at most
/// RetryPolicy::max_attempts of them, its first flight's included.
///
/// Each lane prepares the statement by name on its session once and sends the rows as that
/// statement. The first lane asks the server which process runs its session: one other than the
/// session was told at its start means a pooler that hands out server sessions per transaction
/// (pgbouncer in transaction mode), and then every lane carries one row at a time, as the unnamed
/// statement. A session that does not keep the prepared statement all the same ("prepared
/// statement does not exist", or a name already there) turns every lane to the unnamed statement
/// for the rest of the run, and the rows that met it go again, uncounted.
///
/// Used from the pool's event loop only.
class RowPipeline : public std::enable_shared_from_this<RowPipeline> {
 public:
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

  /// `depth`: rows in one flight of a lane at most (at least 1).
  static std::shared_ptr<RowPipeline> create(std::shared_ptr<PgPool> pool, bool skip_unchanged, std::size_t depth);
  RowPipeline(PrivateTag, std::shared_ptr<PgPool> pool, bool skip_unchanged, std::size_t depth);
  ~RowPipeline();
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;

  /// Writes `row`, whose views must stay valid until the call ends, and yields the rows the server
  /// changed (1, or 0 when `skip_unchanged` left it as it was). Fails as upsert_mint_account_row
  /// does. A call must not be abandoned while it waits, unless its event loop is being destroyed.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> write(const MintAccountRow& row);

  /// Whether the lanes still send the statement prepared by name.
  [[nodiscard]] bool named() const noexcept { return named_; }

 private:
  struct Entry;
  enum class Fate : std::uint8_t { Written, Refused, Lost, Again };

  void start_lanes();
  boost::asio::awaitable<void> run_lane();
  void take_window(std::vector<Entry*>& window, std::size_t most);
  boost::asio::awaitable<bool> fly(PgConnection& connection, std::vector<Entry*>& window,
                                   std::vector<PipelineAnswer>& answers);
  void settle(std::vector<Entry*>& window, std::span<const PipelineAnswer> answers, std::vector<Fate>& fates,
              const Error& lost);
  void turn_unnamed();
  boost::asio::awaitable<void> learn_whose_session(PgConnection& connection);
  void complete(Entry& entry, Result<std::uint64_t> outcome);

  std::shared_ptr<PgPool> pool_;
  const char* sql_;
  std::string name_;
  std::size_t depth_;
  bool named_ = true;
  // Whether the sessions are the server's own, or a pooler's that hands out server sessions per
  // transaction (learn_whose_session).
  bool own_session_known_ = false;
  bool pooled_ = false;
  std::optional<boost::asio::any_io_executor> executor_;
  std::deque<Entry*> waiting_;
  std::size_t lanes_ = 0;  // running: getting a connection, or with one
  std::size_t ready_ = 0;  // of them, those not in a flight (they take waiting rows next)
};

}  // namespace ds::db
