#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "db/pg_pool.hpp"
#include "db/server_time.hpp"

namespace ds::db {

/// The statements of the lease, on public.backfill_mint_accounts_runs (sql/backfill_mint_accounts_runs.sql).
/// A run takes the lease by inserting its row with a lease_expires_at; the table's unique index
/// over the rows that have one lets only one row hold it. Everything is a plain statement or a
/// short transaction, so it works through a pooler that lends a server session per transaction,
/// where a session's advisory lock would be held by whichever client the session serves next.
///
/// Taking, in one transaction: leases past their expiry (a run that stopped renewing) are ended,
/// then the run's row is inserted unless a live lease exists, then the holder is read when it does.
/// Parameters of the insert: $1 mode ('full' or 'incremental'), $2 changed_since_slot (bigint),
/// $3 host, $4 process id (integer), $5 command version, $6 the lease's term in seconds (integer).
inline constexpr char kEndLapsedLeasesSql[] =
    "UPDATE public.backfill_mint_accounts_runs SET lease_expires_at = NULL, "
    "cause = COALESCE(cause, 'its lease lapsed before the run recorded its end') "
    "WHERE lease_expires_at IS NOT NULL AND lease_expires_at <= now()";
inline constexpr char kTakeLeaseSql[] =
    "INSERT INTO public.backfill_mint_accounts_runs "
    "(mode, changed_since_slot, host, process_id, command_version, lease_expires_at) "
    "VALUES ($1::text, $2::bigint, $3::text, $4::integer, $5::text, now() + $6::integer * interval '1 second') "
    "ON CONFLICT ((true)) WHERE lease_expires_at IS NOT NULL DO NOTHING RETURNING run_id, started_at";
inline constexpr char kLeaseHolderSql[] =
    "SELECT run_id, host, process_id, started_at, lease_expires_at FROM public.backfill_mint_accounts_runs "
    "WHERE lease_expires_at IS NOT NULL";
/// Renewing: $1 run id, $2 the term in seconds. No row when the run no longer holds the lease.
inline constexpr char kRenewLeaseSql[] =
    "UPDATE public.backfill_mint_accounts_runs SET lease_expires_at = now() + $2::integer * interval '1 second' "
    "WHERE run_id = $1::bigint AND lease_expires_at IS NOT NULL RETURNING lease_expires_at";

/// How long a lease lasts unrenewed: a run killed outright holds back the next one this long.
inline constexpr std::chrono::seconds kLeaseTerm{120};
/// How often a run renews its lease: several renewals may fail (a short outage) before it lapses.
inline constexpr std::chrono::seconds kLeaseRenewalInterval{30};

/// What a run says of itself when it takes the lease (the start of its record).
struct RunStart {
  /// Only the accounts changed since this slot are fetched; nothing: a full run.
  std::optional<std::uint64_t> changed_since_slot;
  std::string host;
  std::int32_t process_id = 0;
  std::string command_version;
  std::chrono::seconds lease_term = kLeaseTerm;
};

/// The run that holds the lease, as its row says.
struct LeaseHolder {
  std::int64_t run_id = 0;
  std::string host;
  std::int64_t process_id = 0;
  ServerTime started_at;
  ServerTime expires_at;
};

/// "run 42 (host backfill-7c9, process 17, started 2027-01-04T02:30:00.000000Z, its lease ends at
/// 2027-01-04T02:34:00.000000Z unless renewed)"; the host as printable text.
[[nodiscard]] std::string describe(const LeaseHolder& holder);

/// The lease this run took: the id of its row in the runs table.
struct TakenLease {
  std::int64_t run_id = 0;
  ServerTime started_at;
};

/// Either the lease was taken, or another run holds it.
struct LeaseAttempt {
  std::optional<TakenLease> taken;
  std::optional<LeaseHolder> holder;
};

/// Takes the lease for the run `start` describes, inserting its row, unless another run holds a
/// live one (then the holder is returned). A lease whose expiry has passed is ended on the way,
/// its row's cause saying so. With a `wait`, a held lease is asked for again every `poll` until it
/// is free or the wait is over. A connection lost under it starts it over; a row of this host and
/// process found then is this run's own (its commit got through). Fails with the server's words
/// (a table without the columns, a role without the right) or the pool's.
[[nodiscard]] boost::asio::awaitable<Result<LeaseAttempt>> take_run_lease(
    PgPool& pool, const RunStart& start, std::chrono::milliseconds wait = std::chrono::milliseconds(0),
    std::chrono::milliseconds poll = std::chrono::seconds(1));

/// Whether a renewal found the lease still this run's.
enum class LeaseRenewal : std::uint8_t { Renewed, Lost };

/// Moves the lease of `run_id` to `term` from now. Lost when the run no longer holds it (it lapsed
/// and another run took over, or its row is gone). Fails as run_statement does.
[[nodiscard]] boost::asio::awaitable<Result<LeaseRenewal>> renew_run_lease(PgPool& pool, std::int64_t run_id,
                                                                           std::chrono::seconds term = kLeaseTerm);

}  // namespace ds::db
