#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/pg_pool.hpp"
#include "db/run_lease.hpp"

namespace ds::backfill {

/// Keeps a run's lease while the run works: renews it every `interval`. A renewal that finds the
/// lease gone (it lapsed, and another run took it over) calls `on_lost` once, so that the run
/// starts no new write, and says so in the log; a renewal that fails (the server is away) is tried
/// again at the next interval, with one warning until one gets through. Runs on `executor`, on a
/// pool of its own, so that it neither waits behind the writers nor stops lending with them.
class RunLeaseKeeper {
 public:
  RunLeaseKeeper(boost::asio::any_io_executor executor, std::shared_ptr<db::PgPool> pool, std::int64_t run_id,
                 std::function<void()> on_lost, std::chrono::milliseconds interval = db::kLeaseRenewalInterval,
                 std::chrono::seconds term = db::kLeaseTerm);
  RunLeaseKeeper(const RunLeaseKeeper&) = delete;
  RunLeaseKeeper& operator=(const RunLeaseKeeper&) = delete;

  /// Starts renewing.
  void start();
  /// Renews no more; a renewal under way ends first (its statement is not cut).
  void stop();
  /// Whether a renewal found the lease gone.
  [[nodiscard]] bool lost() const noexcept { return state_->lost; }

 private:
  struct State {
    boost::asio::steady_timer timer;
    bool stopped = false;
    bool lost = false;
    explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<db::PgPool> pool_;
  std::int64_t run_id_;
  std::function<void()> on_lost_;
  std::chrono::milliseconds interval_;
  std::chrono::seconds term_;
};

}  // namespace ds::backfill
