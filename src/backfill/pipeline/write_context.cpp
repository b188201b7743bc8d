/*
 * Feeds the writers of a run from the spill file and keeps its tally. next_row counts skipped and
 * failed records as it passes them, but hands a row out uncounted: its writer reports it through
 * record or, for changed rows of a batch, record_changed. The first error kept by end_with, or a
 * stop, makes next_record yield nothing more, which is how the writers' loops come to an end.
 */
#include "backfill/pipeline/write_context.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"

namespace ds::backfill::pipeline {
namespace asio = boost::asio;

OwnedRow OwnedRow::from(const SpillRecord& record) {
  return OwnedRow{std::string(record.address.to_base58().view()), record.version,
                  std::vector<std::uint8_t>(record.bytes.begin(), record.bytes.end()), std::string(record.document)};
}

asio::awaitable<void> let_event_loop_turn() {
  // post queues the rest of the coroutine instead of running on at once, so handlers already
  // waiting get their turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

WriteContext::WriteContext(asio::any_io_executor executor, SpillReader& spill, std::uint64_t total, RunCounts& counts,
                           const std::atomic<bool>* stop, FailedRows* failed_rows, std::size_t memory_bytes)
    : spill_(spill),
      budget_(std::move(executor), memory_bytes),
      counts_(counts),
      log_(log::logger(kLogTarget)),
      stop_(stop),
      failed_rows_(failed_rows) {
  // counts_ refers to the caller's object, so this clears whatever that object held before.
  counts_ = RunCounts{.total = total};
}

std::optional<SpillRecord> WriteContext::next_record() {
  // Checked before the read, so an ending run takes no further record out of the file.
  if (ending()) return std::nullopt;
  auto record = spill_.next();
  if (!record) {
    end_with(std::move(record.error()));
    return std::nullopt;
  }
  return *record;
}

std::optional<OwnedRow> WriteContext::next_row() {
  while (auto record = next_record()) {
    switch (record->kind) {
      case SpillRecord::Kind::Skipped: record_skipped(record->skipped); break;
      case SpillRecord::Kind::Failed: this->record({Outcome::Failed, Error(std::string(record->message))}); break;
      case SpillRecord::Kind::Row: return OwnedRow::from(*record);
    }
  }
  return std::nullopt;
}

void WriteContext::record(const TaskResult& result, std::string_view address) {
  switch (result.outcome) {
    case Outcome::Failed:
      ++counts_.failed;
      // A Failed result must carry its error, which is read here unchecked.
      log_->warn("failed processing account: {}", result.error->message());
      log_->debug("failed processing account {}: {}", address.empty() ? "(no row)" : address, result.error->one_line());
      if (failed_rows_ != nullptr) failed_rows_->add(*result.error, address);
      break;
    case Outcome::Written:
      ++counts_.written;
      counts_.changed += result.changed;
      break;
    case Outcome::Skipped: ++counts_.skipped; break;
  }
  if (const auto processed = counts_.processed(); processed % 100 == 0) {
    log_->info("progress: {}/{} processed, {} inserted, {} failed", processed, counts_.total, counts_.written,
               counts_.failed);
  }
}

void WriteContext::record_skipped(std::uint32_t count) {
  const TaskResult skipped{Outcome::Skipped, std::nullopt};
  // One at a time, so that no multiple of 100 is jumped over: 250 skips after 90 accounts log
  // progress at 100, 200 and 300.
  for (std::uint32_t i = 0; i < count; ++i) record(skipped);
}

void WriteContext::record_changed(std::uint64_t rows) { counts_.changed += rows; }

void WriteContext::end_with(Error error) {
  // Later errors are dropped, since they may only follow from the first.
  if (!first_error_) first_error_ = std::move(error);
}

void WriteContext::end_with(const std::exception_ptr& e) {
  // A null pointer means nothing was thrown, and the run goes on.
  if (e) end_with(error_of(e).context("the run stopped on an unexpected error"));
}

}  // namespace ds::backfill::pipeline
