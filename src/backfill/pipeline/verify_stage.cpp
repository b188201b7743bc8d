/*
 * Compares the rows kept in the spill file with the database table and logs what differs. The
 * comparison step pulls the rows itself: it gets a source with two callbacks, one that goes back
 * to the first record and one that delivers the next batch, while the progress counter follows
 * what was handed over. A stop request makes the source fail, and the stage then reports no
 * outcome rather than an error. Accounts that failed before their row was made cannot be compared,
 * so they are logged apart and rule out a match.
 */
#include "backfill/pipeline/verify_stage.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logging.hpp"

namespace ds::backfill::pipeline {
namespace asio = boost::asio;
namespace {

// Rows up to this size leave their storage to the next batch.
constexpr std::size_t kReusedRowBytes = std::size_t{64} << 10;

// A row of a batch, whose storage the next batch takes over.
struct KeptRow {
  std::string address;
  std::int16_t version = 0;
  std::vector<std::uint8_t> bytes;
  std::string document;
};

// Hands the comparison the rows of the spill file, in file order, a batch at a time.
class SpilledRows {
 public:
  SpilledRows(SpillReader& spill, RunProgress& progress, const std::atomic<bool>* stop)
      : spill_(spill), progress_(progress), stop_(stop) {}

  // The callbacks hold `this`, so this object must outlive the returned source. In
  // verify_spilled_rows it is a local of the coroutine and stays alive across the co_await.
  db::VerifiedRows source() {
    db::VerifiedRows rows;
    rows.rewind = [this]() -> Result<void> {
      spill_.rewind();
      // The rows will be handed over again, so counting restarts rather than counting them twice.
      progress_.rows_compared = 0;
      return {};
    };
    rows.next = [this](std::vector<db::MintAccountRow>& out, std::size_t most) { return next(out, most); };
    return rows;
  }

 private:
  // Returns false once the file has ended, and that call may still deliver rows, so `out` has to
  // be used before the result ends the loop.
  Result<bool> next(std::vector<db::MintAccountRow>& out, std::size_t most) {
    if (stop_ != nullptr && stop_->load()) return fail("the run is being stopped");
    // What a large account took is not kept for the next batch, so that no slot holds on to it.
    for (auto& row : kept_) {
      if (row.bytes.capacity() > kReusedRowBytes) row.bytes = {};
      if (row.document.capacity() > kReusedRowBytes) row.document = {};
    }
    std::size_t used = 0;
    std::size_t bytes = 0;
    bool more = true;
    // The size is tested before a row is added, so the last one may exceed the limit, and a single
    // row larger than the limit still makes a batch instead of stalling.
    while (used < most && bytes < kVerifyBatchBytes) {
      auto record = spill_.next();
      if (!record) return tl::unexpected(std::move(record.error()));
      if (!*record) {
        more = false;
        break;
      }
      // Skipped and failed records have no row and use up no place in the batch.
      if ((*record)->kind != SpillRecord::Kind::Row) continue;
      if (used == kept_.size()) kept_.emplace_back();
      auto& row = kept_[used++];
      // The record's views end at the next read, so its contents are copied into the kept row;
      // assign() reuses the storage already there.
      row.address.assign((*record)->address.to_base58().view());
      row.version = (*record)->version;
      row.bytes.assign((*record)->bytes.begin(), (*record)->bytes.end());
      row.document.assign((*record)->document);
      bytes += row.bytes.size() + row.document.size();
    }
    out.clear();
    // Built only after the loop, because kept_ may move its rows while it grows; from here on they
    // stay in place until the next batch.
    for (std::size_t i = 0; i < used; ++i) {
      out.push_back({kept_[i].address, kept_[i].version, kept_[i].bytes, kept_[i].document});
    }
    progress_.rows_compared += used;
    return more;
  }

  SpillReader& spill_;
  RunProgress& progress_;
  const std::atomic<bool>* stop_;
  std::vector<KeptRow> kept_;
};

std::string listed(const std::vector<std::string>& addresses) { return fmt::format("{}", fmt::join(addresses, ", ")); }

// Names the differing parts after each address, as in "address (version, document)".
std::string listed(const std::vector<db::VerifyOutcome::Differing>& rows) {
  std::vector<std::string> items;
  for (const auto& row : rows) {
    std::vector<std::string_view> what;
    if (row.version) what.emplace_back("version");
    if (row.bytes) what.emplace_back("bytes");
    if (row.document) what.emplace_back("document");
    items.push_back(fmt::format("{} ({})", row.address, fmt::join(what, ", ")));
  }
  return listed(items);
}

void log_outcome(const db::VerifyOutcome& outcome, std::uint64_t undecided) {
  auto log = log::logger(kLogTarget);
  log->info(
      "Verified public.mint_accounts: {} rows equal, {} missing, {} differing ({} in version, {} in bytes, {} in "
      "document), {}",
      outcome.equal, outcome.missing, outcome.differing, outcome.version_differs, outcome.bytes_differ,
      outcome.document_differs,
      outcome.extra ? fmt::format("{} no longer in the reply", *outcome.extra)
                    : std::string("the rows no longer in the reply not counted (an incremental run)"));
  if (outcome.missing > 0) {
    log->warn("{} rows missing from public.mint_accounts, the first: {}", outcome.missing,
              listed(outcome.missing_examples));
  }
  if (outcome.differing > 0) {
    log->warn("{} rows of public.mint_accounts differ from the reply, the first: {}", outcome.differing,
              listed(outcome.differing_examples));
  }
  // `extra` is empty when those rows were not counted, which is not the same as zero; neither case
  // gets a warning.
  if (outcome.extra.value_or(0) > 0) {
    log->warn("{} rows of public.mint_accounts are of mints the reply no longer holds, the first: {}", *outcome.extra,
              listed(outcome.extra_examples));
  }
  if (undecided > 0) {
    log->warn("{} accounts failed before their row was made, so the table was not compared with them", undecided);
  }
}

}  // namespace

asio::awaitable<Result<std::optional<db::VerifyOutcome>>> verify_spilled_rows(const VerifyStep& verify,
                                                                              SpillReader& spill, RunProgress& progress,
                                                                              const std::atomic<bool>* stop) {
  SpilledRows rows(spill, progress, stop);
  auto verified = co_await verify(rows.source());
  // Tested before the error, since a stop makes the source fail and would otherwise look like a
  // failed comparison. A comparison that finished just as the stop came is dropped too.
  if (stop != nullptr && stop->load()) co_return std::nullopt;
  if (!verified) co_return tl::unexpected(std::move(verified.error()));
  log_outcome(*verified, progress.decided.failed());
  co_return std::move(*verified);
}

// Equal rows alone are not enough: an account that failed in the fetch was not compared, so one
// such failure already makes this false.
bool table_matches(const db::VerifyOutcome& outcome, const RunProgress& progress) noexcept {
  return outcome.matches() && progress.decided.failed() == 0;
}

}  // namespace ds::backfill::pipeline
