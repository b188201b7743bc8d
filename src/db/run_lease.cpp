/*
 * Takes and renews the lease that lets one run at a time hold public.mint_accounts. take_run_lease
 * polls with try_to_take, whose transaction ends lapsed leases, inserts the run's row and, if that
 * insert gives no row back, reads the holder instead. The outcome travels up as a LeaseAttempt
 * with at most one side set. renew_run_lease is a single statement, keyed by the run id that a
 * taken lease carries.
 */
#include "db/run_lease.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "db/binary_value.hpp"
#include "db/transaction.hpp"

namespace ds::db {
namespace asio = boost::asio;
namespace {

// How often in a row the lease may change hands between the insert and the reading of its holder
// before taking it gives up: each time, another run took it and ended within that moment.
constexpr int kMostHandovers = 8;

// Reads cells by position, in the column order of kLeaseHolderSql. An empty result and an
// undecodable cell both give nullopt, so a caller that must tell them apart checks for rows first.
// A null host becomes an empty string.
std::optional<LeaseHolder> holder_of(const PgRows& rows) {
  if (rows.empty()) return std::nullopt;
  const auto run_id = binary_integer(rows.at(0, 0));
  const auto process_id = binary_integer(rows.at(0, 2));
  const auto started_at = binary_time(rows.at(0, 3));
  const auto expires_at = binary_time(rows.at(0, 4));
  if (!run_id || !process_id || !started_at || !expires_at) return std::nullopt;
  return LeaseHolder{*run_id, rows.at(0, 1).value_or(""), *process_id, *started_at, *expires_at};
}

// One try: the lease taken, another holder, or neither (it was let go between the statements).
asio::awaitable<Result<LeaseAttempt>> try_to_take(PgPool& pool, const RunStart& start) {
  // Both variables live outside the body because it may run more than once: tries tells a repeat
  // from the first run, and attempt carries the result out.
  LeaseAttempt attempt;
  int tries = 0;
  const auto body = [&](Transaction& transaction) -> asio::awaitable<Result<void>> {
    // An earlier pass may have set taken before its commit failed; that must not survive into this
    // one.
    attempt = {};
    // A try after a lost connection: the commit of the one before may have got through.
    const bool again = tries++ > 0;
    if (auto ended = co_await transaction.run(kEndLapsedLeasesSql); !ended) co_return ended;
    ParamList params;
    // The calls follow $1 to $6 of kTakeLeaseSql. The term is clamped to fit an int4 and to last
    // at least a second, so 0 is sent as 1.
    params.text(start.changed_since_slot ? "incremental" : "full")
        .count(start.changed_since_slot)
        .text(start.host)
        .int4(start.process_id)
        .text(start.command_version)
        .int4(static_cast<std::int32_t>(std::clamp<std::int64_t>(start.lease_term.count(), 1, INT32_MAX)));
    if (auto inserted = co_await transaction.run(kTakeLeaseSql, params.view()); !inserted) co_return inserted;
    // DO NOTHING turns a conflict with a live lease into an empty result, not an error, so no row
    // here leads on to reading the holder.
    if (const auto& rows = transaction.rows(); !rows.empty()) {
      const auto run_id = binary_integer(rows.at(0, 0));
      const auto started_at = binary_time(rows.at(0, 1));
      if (!run_id || !started_at) co_return fail("the runs table gave back a row that cannot be read");
      attempt.taken = TakenLease{*run_id, *started_at};
      co_return Result<void>{};
    }
    if (auto read = co_await transaction.run(kLeaseHolderSql); !read) co_return read;
    // The transaction ends well with attempt still empty, which the loop below takes as the sign
    // to try again.
    if (transaction.rows().empty()) co_return Result<void>{};
    auto holder = holder_of(transaction.rows());
    if (!holder) co_return fail("the runs table gave back a lease that cannot be read");
    // Without this a run would take its own committed row for a rival's. Host and process must
    // both match, as process ids repeat across hosts.
    if (again && holder->host == start.host && holder->process_id == start.process_id) {
      attempt.taken = TakenLease{holder->run_id, holder->started_at};
    } else {
      attempt.holder = std::move(holder);
    }
    co_return Result<void>{};
  };
  for (int handover = 0; handover < kMostHandovers; ++handover) {
    if (auto done = co_await run_transaction(pool, body); !done) {
      co_return tl::unexpected(std::move(done.error()).context("cannot take the lease of public.mint_accounts"));
    }
    if (attempt.taken || attempt.holder) co_return attempt;
  }
  co_return fail("cannot take the lease of public.mint_accounts: it changed hands too often");
}

}  // namespace

std::string describe(const LeaseHolder& holder) {
  return fmt::format("run {} (host {}, process {}, started {}, its lease ends at {} unless renewed)", holder.run_id,
                     printable(holder.host), holder.process_id, utc_time_text(holder.started_at.system_time()),
                     utc_time_text(holder.expires_at.system_time()));
}

asio::awaitable<Result<LeaseAttempt>> take_run_lease(PgPool& pool, const RunStart& start,
                                                     std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto attempt = co_await try_to_take(pool, start);
    const auto now = std::chrono::steady_clock::now();
    // The deadline is tested after the try, so a wait of 0 still makes one. With a wait of 2500 ms
    // and a poll of 1000 ms, quick tries start at about 0, 1000, 2000 and 2500 ms, the last sleep
    // being cut to 500. An error returns at once.
    if (!attempt || attempt->taken || now >= deadline) co_return attempt;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<LeaseRenewal>> renew_run_lease(PgPool& pool, std::int64_t run_id, std::chrono::seconds term) {
  ParamList params;
  params.int8(run_id).int4(static_cast<std::int32_t>(std::clamp<std::int64_t>(term.count(), 1, INT32_MAX)));
  auto renewed = co_await run_statement(pool, kRenewLeaseSql, params.view());
  if (!renewed)
    co_return tl::unexpected(std::move(renewed.error()).context("cannot renew the lease of public.mint_accounts"));
  // No row comes back once another run's kEndLapsedLeasesSql has nulled the expiry. A lease past
  // its term that nobody has ended yet is still renewed, as the statement does not compare the
  // expiry with now().
  co_return renewed->rows.empty() ? LeaseRenewal::Lost : LeaseRenewal::Renewed;
}

}  // namespace ds::db
