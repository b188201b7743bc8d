#include "backfill/run_lease_keeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backfill/pipeline/run_progress.hpp"
#include "common/logging.hpp"

namespace ds::backfill {
namespace asio = boost::asio;

RunLeaseKeeper::RunLeaseKeeper(asio::any_io_executor executor, std::shared_ptr<db::PgPool> pool, std::int64_t run_id,
                               std::function<void()> on_lost, std::chrono::milliseconds interval,
                               std::chrono::seconds term)
    : state_(std::make_shared<State>(std::move(executor))),
      pool_(std::move(pool)),
      run_id_(run_id),
      on_lost_(std::move(on_lost)),
      interval_(interval),
      term_(term) {}

void RunLeaseKeeper::start() {
  // The coroutine holds what it uses, so that it may end after the keeper.
  asio::co_spawn(
      state_->timer.get_executor(),
      [state = state_, pool = pool_, run_id = run_id_, on_lost = on_lost_, interval = interval_,
       term = term_]() -> asio::awaitable<void> {
        auto log = log::logger(kLogTarget);
        bool failing = false;
        while (!state->stopped) {
          state->timer.expires_after(interval);
          (void)co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (state->stopped || state->lost) continue;
          auto renewed = co_await db::renew_run_lease(*pool, run_id, term);
          if (!renewed) {
            if (!failing) {
              log->warn("{}; trying again in {} s", renewed.error().one_line(),
                        std::chrono::duration_cast<std::chrono::seconds>(interval).count());
            }
            failing = true;
            continue;
          }
          if (*renewed == db::LeaseRenewal::Lost) {
            state->lost = true;
            log->error(
                "run {} lost its lease of public.mint_accounts: it lapsed unrenewed and another run holds it now; "
                "no new write is started",
                run_id);
            if (on_lost) on_lost();
          } else if (failing) {
            log->info("the lease of run {} is renewed again", run_id);
          }
          failing = false;
        }
      },
      asio::detached);
}

void RunLeaseKeeper::stop() {
  state_->stopped = true;
  state_->timer.cancel();
}

}  // namespace ds::backfill
