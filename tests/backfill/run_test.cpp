#include "backfill/run.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "common/logging.hpp"

namespace ds::backfill {
namespace {
namespace asio = boost::asio;
using pipeline::AccountSink;
using pipeline::fetch_retry_pause;
using pipeline::FetchedPart;
using pipeline::FetchFailure;
using pipeline::FetchOutcome;
using pipeline::FetchRequest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What the fake decoder and writer do with an account, chosen per account by the test.
enum class Kind : std::uint8_t { Write = 0, Skip = 1, FailWrite = 2, Throw = 3, Unchanged = 4 };

struct FakeAccount {
  Kind kind = Kind::Write;
  int delay_ms = 0;  // how long its write takes; below 0 the write completes without suspending
  std::uint8_t version_byte = 0;
  std::size_t length = 8;
};

chain::Pubkey key_of(std::size_t index) {
  chain::Pubkey::Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[31 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return chain::Pubkey(bytes);
}

// Drives run_backfill over fake steps and records what the run did.
class RunHarness {
 public:
  explicit RunHarness(std::vector<FakeAccount> accounts) : accounts_(std::move(accounts)) {
    log::uninstall_logging_for_tests();
    log::LogSettings settings{log::LogFilter::parse("info"), false,
                              std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)};
    (void)log::install_logging(std::move(settings));

    // Every account reaches the sink, in one call or in the pages the request asks for (the cursor
    // is the index of the page's first account); a failing fetch fails after the last one, and a
    // call listed in `failing_calls_` fails after handing over half of its accounts.
    steps_.fetch_accounts = [this](const FetchRequest& request,
                                   const AccountSink& sink) -> asio::awaitable<FetchOutcome> {
      const std::size_t call = cursors_.size();
      const auto& cursor = request.cursor;
      cursors_.push_back(cursor);
      requests_.push_back(request);
      const std::size_t page_size = request.page_size;
      const std::size_t from = cursor ? std::stoul(*cursor) : 0;
      const std::size_t to = page_size == 0 ? accounts_.size() : std::min(accounts_.size(), from + page_size);
      const auto failing = failing_calls_.find(call);
      const std::size_t end = failing != failing_calls_.end() ? from + (to - from) / 2 : to;
      for (std::size_t i = from; i < end; ++i) hand_over(sink, i);
      if (failing != failing_calls_.end()) co_return tl::unexpected(failing->second);
      if (fetch_error_ && to == accounts_.size())
        co_return tl::unexpected(FetchFailure{*fetch_error_, false, std::nullopt});
      FetchedPart part{slot_, std::nullopt};
      if (page_size > 0 && to < accounts_.size()) part.next_cursor = std::to_string(to);
      co_return part;
    };
    steps_.decode_metadata = [this](std::span<const std::uint8_t> data, const chain::Pubkey& address,
                                    ledger::TokenMetadata& record) -> Result<void> {
      if (data.size() < 8) return fail("Failed to unpack mint data");
      const auto& account = accounts_[index_of(data)];
      if (account.kind == Kind::Skip) return fail("Missing 'derived_from' in metadata");
      record = ledger::TokenMetadata();
      record.mint = std::string(address.to_base58().view());
      return {};
    };
    steps_.read_version = [](std::span<const std::uint8_t> data) -> Result<std::uint8_t> {
      if (data.size() < 8) return fail("too short");
      return data[4];
    };
    steps_.write_row = [this](const db::MintAccountRow& row) -> asio::awaitable<Result<std::uint64_t>> {
      const std::size_t index = index_of(row.bytes);
      EXPECT_FALSE(stopped()) << "a write started after the stop";
      started_.push_back(index);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      const InFlightBytes held(*this, std::span<const db::MintAccountRow>(&row, 1));
      EXPECT_EQ(row.program_derived_address, key_of(address_index(index)).to_base58().view());
      EXPECT_EQ(boost::json::parse(row.deserialized_data).at("mint").as_string(), row.program_derived_address);
      versions_.push_back(row.version);
      if (accounts_[index].delay_ms >= 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(accounts_[index].delay_ms));
        co_await timer.async_wait(asio::use_awaitable);
      }
      --in_flight_;
      finished_.push_back(index);
      after_write();
      if (accounts_[index].kind == Kind::Throw) throw std::runtime_error("the writer broke down");
      if (accounts_[index].kind == Kind::FailWrite) {
        co_return tl::unexpected(Error("duplicate key value").context("failed inserting mint account db"));
      }
      co_return accounts_[index].kind == Kind::Unchanged ? 0 : 1;
    };
    steps_.prune = [this](const db::KeptAddresses& kept,
                          std::uint64_t mints) -> asio::awaitable<Result<db::PruneOutcome>> {
      EXPECT_FALSE(pruned_) << "pruned twice";
      pruned_.emplace();
      prune_mints_ = mints;
      // Read twice, as a prune that starts over does.
      for (int round = 0; round < 2; ++round) {
        pruned_->clear();
        if (auto rewound = kept.rewind(); !rewound) co_return tl::unexpected(rewound.error());
        for (;;) {
          auto more = kept.next(*pruned_, 7);
          if (!more) co_return tl::unexpected(more.error());
          if (!*more) break;
        }
      }
      co_return prune_outcome_;
    };
  }
  ~RunHarness() { log::uninstall_logging_for_tests(); }

  // Batches as a database would take them: the rows of a batch with a failing row are written
  // one by one, so only that row fails.
  void take_batches() {
    steps_.write_batch = [this](std::span<const db::MintAccountRow> rows) -> asio::awaitable<db::BatchOutcome> {
      EXPECT_FALSE(stopped()) << "a batch started after the stop";
      std::vector<std::size_t> batch;
      for (const auto& row : rows) batch.push_back(index_of(row.bytes));
      batches_.push_back(batch);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      const InFlightBytes held(*this, rows);
      batch_bytes_.push_back(held.bytes);
      int delay_ms = -1;
      for (const auto index : batch) delay_ms = std::max(delay_ms, accounts_[index].delay_ms);
      if (delay_ms >= 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
        co_await timer.async_wait(asio::use_awaitable);
      }
      --in_flight_;
      db::BatchOutcome outcome;
      for (const auto index : batch) {
        finished_.push_back(index);
        after_write();
        if (accounts_[index].kind == Kind::Throw) throw std::runtime_error("the writer broke down");
        if (accounts_[index].kind == Kind::FailWrite) {
          outcome.rows.push_back(
              tl::unexpected(Error("duplicate key value").context("failed inserting mint account db")));
        } else {
          outcome.rows.emplace_back();
          if (accounts_[index].kind != Kind::Unchanged) ++outcome.changed;
        }
      }
      co_return outcome;
    };
  }

  Result<RunCounts> run(std::uint64_t concurrency, std::uint64_t batch_size = 0) {
    asio::io_context io;
    std::optional<Result<RunCounts>> outcome;
    RunOptions options{.concurrency = concurrency,
                       .batch_size = batch_size,
                       .batch_bytes = batch_cut_bytes_,
                       .write_memory_bytes = write_memory_bytes_,
                       .progress = &progress_,
                       .stop = &stop_,
                       .spill_directory = spill_directory_};
    options.page_size = static_cast<std::uint32_t>(page_size_);
    options.fall_back_to_pages = fall_back_;
    options.consistent = consistent_;
    options.fetch_retry = {.retries = fetch_retries_,
                           .first_retry_pause = std::chrono::milliseconds(4),
                           .longest_retry_pause = std::chrono::milliseconds(20),
                           .longest_asked_pause = std::chrono::milliseconds(20)};
    options.prune = prune_;
    asio::co_spawn(io, run_backfill(steps_, options), [&](std::exception_ptr e, Result<RunCounts> r) {
      if (e) std::rethrow_exception(e);
      outcome = std::move(r);
    });
    // A writer that waits for room no write will make would wait forever.
    io.run_for(std::chrono::minutes(2));
    if (!outcome) return fail("the run did not end within 2 minutes");
    return std::move(*outcome);
  }

  // The bytes of rows (address, data and document) a fake write holds while it lives.
  struct InFlightBytes {
    InFlightBytes(RunHarness& of, std::span<const db::MintAccountRow> rows) : harness(of) {
      for (const auto& row : rows) {
        bytes += row.program_derived_address.size() + row.bytes.size() + row.deserialized_data.size();
      }
      harness.bytes_in_flight_ += bytes;
      harness.max_bytes_in_flight_ = std::max(harness.max_bytes_in_flight_, harness.bytes_in_flight_);
      // A row larger than the budget is written alone.
      if (rows.size() == 1 && bytes > harness.write_memory_bytes_ && harness.bytes_in_flight_ != bytes) {
        ADD_FAILURE() << "a row larger than the budget was written beside others";
      }
    }
    ~InFlightBytes() { harness.bytes_in_flight_ -= bytes; }
    InFlightBytes(const InFlightBytes&) = delete;
    InFlightBytes& operator=(const InFlightBytes&) = delete;
    RunHarness& harness;
    std::size_t bytes = 0;
  };

  // Hands account `index` to the sink, its index in its data.
  void hand_over(const AccountSink& sink, std::size_t index) {
    std::vector<std::uint8_t> data(accounts_[index].length, 0);
    if (data.size() >= 8) {
      for (std::size_t b = 0; b < 4; ++b) data[b] = static_cast<std::uint8_t>(index >> (8 * b));
      data[4] = accounts_[index].version_byte;
    }
    sink(key_of(address_index(index)), data);
  }

  // Log lines without their timestamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("Z ") + 2));
    return out;
  }

  static std::size_t index_of(std::span<const std::uint8_t> data) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < 4; ++b) index |= std::size_t{data[b]} << (8 * b);
    return index;
  }
  bool stopped() const { return stop_.load(); }
  // After each finished row: the stop comes once `stop_after_` rows were written.
  void after_write() {
    if (++rows_finished_ == stop_after_) stop_ = true;
  }
  std::size_t address_index(std::size_t index) const {
    const auto alias = same_address_as_.find(index);
    return alias != same_address_as_.end() ? alias->second : index;
  }

  /// Account index -> the index of an earlier account whose address it has too.
  std::map<std::size_t, std::size_t> same_address_as_;
  std::vector<FakeAccount> accounts_;
  BackfillSteps steps_;
  std::optional<Error> fetch_error_;
  std::size_t page_size_ = 0;                          // 0: one call for the whole reply
  std::map<std::size_t, FetchFailure> failing_calls_;  // call number -> how it fails
  std::vector<std::optional<std::string>> cursors_;    // of each call, in order
  std::vector<FetchRequest> requests_;                 // each call's, in order
  bool fall_back_ = true;
  bool consistent_ = false;
  std::optional<std::uint64_t> slot_ = 4242;
  std::uint64_t fetch_retries_ = 0;
  bool prune_ = false;
  db::PruneOutcome prune_outcome_{100, 3, true};
  std::optional<std::vector<std::string>> pruned_;  // the addresses the prune was handed
  std::uint64_t prune_mints_ = 0;                   // and the mint count
  RunProgress progress_;
  std::ostringstream log_;
  std::vector<std::size_t> started_, finished_;
  std::vector<std::vector<std::size_t>> batches_;  // the account indexes of each batch written
  std::vector<std::int16_t> versions_;
  std::size_t in_flight_ = 0, max_in_flight_ = 0;
  std::size_t batch_cut_bytes_ = pipeline::kBatchBytes;
  std::size_t write_memory_bytes_ = pipeline::kWriteMemoryBytes;
  std::vector<std::size_t> batch_bytes_;  // the bytes of each batch written
  std::size_t bytes_in_flight_ = 0, max_bytes_in_flight_ = 0;
  std::atomic<bool> stop_{false};
  std::filesystem::path spill_directory_ = pipeline::default_spill_directory();
  std::size_t stop_after_ = 0, rows_finished_ = 0;  // 0: no stop
};

constexpr const char* kTarget = " INFO backfill_mint_accounts: ";

TEST(RunBackfillTest, NoAccounts) {
  RunHarness harness({});
  const auto counters = harness.run(32);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->processed(), 0u);
  EXPECT_THAT(harness.lines(),
              ElementsAre(std::string(kTarget) + "Fetched 0 program accounts",
                          std::string(kTarget) + "Found 0 mints, 0 accounts skipped, 0 failed; spill file: 0 bytes",
                          std::string(kTarget) + "Backfill finished: 0 processed, 0 inserted, 0 failed"));
}

TEST(RunBackfillTest, HundredAccountsSixtyWrittenTwoFailed) {
  std::vector<FakeAccount> accounts(100, FakeAccount{Kind::Skip});
  for (std::size_t i = 0; i < 60; ++i) accounts[i * 3 % 100].kind = Kind::Write;
  accounts[1].kind = Kind::FailWrite;
  accounts[98].kind = Kind::FailWrite;
  ASSERT_EQ(std::count_if(accounts.begin(), accounts.end(), [](auto& a) { return a.kind == Kind::Write; }), 60);
  RunHarness harness(accounts);
  const auto counters = harness.run(32);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->total, 100u);
  EXPECT_EQ(counters->processed(), 100u);
  EXPECT_EQ(counters->written, 60u);
  EXPECT_EQ(counters->failed, 2u);
  // Warn lines carry only the outermost context, without causes or the address.
  const std::string warn = " WARN backfill_mint_accounts: failed processing account: failed inserting mint account db";
  EXPECT_THAT(
      harness.lines(),
      ElementsAre(std::string(kTarget) + "Fetched 100 program accounts",
                  ::testing::StartsWith(std::string(kTarget) + "Found 62 mints, 38 accounts skipped, 0 failed; "), warn,
                  warn, std::string(kTarget) + "progress: 100/100 processed, 60 inserted, 2 failed",
                  std::string(kTarget) + "Backfill finished: 100 processed, 60 inserted, 2 failed",
                  // The failed rows by cause, with the address of the first.
                  " WARN backfill_mint_accounts: failed rows by cause: 2 rows: failed inserting mint account db: "
                  "duplicate key value; the first: 11111111111111111111111111111112"));
}

TEST(RunBackfillTest, ProgressEveryHundredProcessed) {
  RunHarness harness(std::vector<FakeAccount>(250));
  ASSERT_TRUE(harness.run(7).has_value());
  EXPECT_THAT(harness.lines(),
              ElementsAre(std::string(kTarget) + "Fetched 250 program accounts",
                          ::testing::StartsWith(std::string(kTarget) + "Found 250 mints, "),
                          std::string(kTarget) + "progress: 100/250 processed, 100 inserted, 0 failed",
                          std::string(kTarget) + "progress: 200/250 processed, 200 inserted, 0 failed",
                          std::string(kTarget) + "Backfill finished: 250 processed, 250 inserted, 0 failed"));
}

TEST(RunBackfillTest, SkippedAccountsCountOnlyAsProcessed) {
  std::vector<FakeAccount> accounts(40, FakeAccount{Kind::Skip});
  accounts.push_back(FakeAccount{Kind::Write, 0, 0, 3});  // too short to decode: skipped as well
  accounts[5].kind = Kind::Write;
  RunHarness harness(accounts);
  const auto counters = harness.run(32);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->processed(), 41u);
  EXPECT_EQ(counters->written, 1u);
  EXPECT_EQ(counters->failed, 0u);
  EXPECT_EQ(harness.lines().size(), 3u);
}

// Later accounts finish sooner, so any concurrency above 1 reorders completions.
std::vector<FakeAccount> decreasing_delays(std::size_t n) {
  std::vector<FakeAccount> accounts(n);
  for (std::size_t i = 0; i < n; ++i) accounts[i].delay_ms = static_cast<int>(n - i) % 6;
  return accounts;
}

TEST(RunBackfillTest, ConcurrencyZeroActsAsOne) {
  for (std::uint64_t concurrency : {0u, 1u}) {
    RunHarness harness(decreasing_delays(30));
    ASSERT_TRUE(harness.run(concurrency).has_value());
    std::vector<std::size_t> in_order(30);
    for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    EXPECT_EQ(harness.max_in_flight_, 1u) << concurrency;
    EXPECT_THAT(harness.finished_, ElementsAreArray(in_order)) << concurrency;
  }
}

TEST(RunBackfillTest, ManyInFlightStartInListOrderAndFinishInCompletionOrder) {
  RunHarness harness(decreasing_delays(60));
  ASSERT_TRUE(harness.run(8).has_value());
  EXPECT_EQ(harness.max_in_flight_, 8u);
  std::vector<std::size_t> in_order(60);
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  EXPECT_THAT(harness.started_, ElementsAreArray(in_order));
  EXPECT_NE(harness.finished_, in_order);
  EXPECT_EQ(harness.finished_.size(), 60u);
}

TEST(RunBackfillTest, LimitAboveTheListSizeRunsEverythingAtOnce) {
  RunHarness harness(decreasing_delays(10));
  ASSERT_TRUE(harness.run(UINT64_MAX).has_value());
  EXPECT_EQ(harness.max_in_flight_, 10u);
}

TEST(RunBackfillTest, VersionByteIsPassedUnsignedAndZeroWhenUnreadable) {
  std::vector<FakeAccount> accounts = {{Kind::Write, 0, 255, 8}, {Kind::Write, 0, 7, 8}};
  RunHarness harness(accounts);
  harness.steps_.read_version = [](std::span<const std::uint8_t> data) -> Result<std::uint8_t> {
    if (data[0] == 1) return fail("account bytes too short to read header (len=0)");
    return data[4];
  };
  ASSERT_TRUE(harness.run(1).has_value());
  EXPECT_THAT(harness.versions_, ElementsAre(255, 0));
}

// Even when the accounts were read and their rows spilled before the failure.
TEST(RunBackfillTest, FailedFetchIsWrappedAndNothingIsWritten) {
  RunHarness harness(std::vector<FakeAccount>(5000));
  harness.fetch_error_ = Error("error sending request");
  const auto counters = harness.run(32);
  ASSERT_FALSE(counters.has_value());
  EXPECT_EQ(counters.error().report(),
            "Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n    error sending request\n");
  EXPECT_TRUE(harness.started_.empty());
  EXPECT_TRUE(harness.lines().empty());
}

// In batches, the counters and lines are those of one write per account.
TEST(RunBackfillTest, BatchesCountEveryAccountAsOneWriteWould) {
  std::vector<FakeAccount> accounts(250, FakeAccount{Kind::Skip});
  for (std::size_t i = 0; i < 150; ++i) accounts[i * 5 % 250].kind = Kind::Write;
  accounts[3].kind = Kind::FailWrite;
  accounts[249].kind = Kind::FailWrite;
  for (const std::uint64_t batch_size : {1u, 7u, 1000u}) {
    RunHarness harness(accounts);
    harness.take_batches();
    const auto counters = harness.run(32, batch_size);
    ASSERT_TRUE(counters.has_value()) << batch_size;
    EXPECT_EQ(counters->processed(), 250u) << batch_size;
    EXPECT_EQ(counters->written, 50u) << batch_size;
    EXPECT_EQ(counters->failed, 2u) << batch_size;
    EXPECT_TRUE(harness.started_.empty()) << "no single-row write in batch mode";
    const auto lines = harness.lines();
    const std::string warn =
        " WARN backfill_mint_accounts: failed processing account: failed inserting mint account db";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warn), 2) << batch_size;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("progress: ") != std::string::npos; }),
              2)
        << batch_size;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              std::string(kTarget) + "Backfill finished: 250 processed, 50 inserted, 2 failed");
    EXPECT_EQ(lines.back(),
              " WARN backfill_mint_accounts: failed rows by cause: 2 rows: failed inserting mint account db: duplicate "
              "key value; the first: 11111111111111111111111111111114")
        << batch_size;
    std::size_t rows = 0;
    for (const auto& batch : harness.batches_) {
      EXPECT_LE(batch.size(), batch_size);
      rows += batch.size();
    }
    EXPECT_EQ(rows, 52u);
  }
}

TEST(RunBackfillTest, BatchesAreWrittenSideBySideUpToTheLimit) {
  auto accounts = decreasing_delays(400);
  RunHarness harness(accounts);
  harness.take_batches();
  ASSERT_TRUE(harness.run(4, 10).has_value());
  EXPECT_EQ(harness.max_in_flight_, 4u);
  RunHarness wide(accounts);
  wide.take_batches();
  ASSERT_TRUE(wide.run(1000, 10).has_value());
  EXPECT_EQ(wide.max_in_flight_, db::kMaxPoolConnections);
}

// What the writes hold stays within the run's budget whatever the accounts' sizes, all writers
// together: a batch is cut at its row count or its byte size, whichever comes first, lanes that
// gather more than the budget send what they have instead of waiting, and a row larger than the
// whole budget is written alone. A batch cut by its row count only would hold every row of a lane
// here, and one row per writer beside the others would go past the budget.
TEST(RunBackfillTest, WritesHoldAtMostTheirBytesWhateverTheAccountSizes) {
  struct Case {
    const char* name;
    std::size_t accounts;
    std::size_t length;  // of every account; every 97th one is `large_length` long instead
    std::size_t large_length;
    std::uint64_t concurrency;
    std::uint64_t batch_size;  // 0: one statement per row
    std::size_t batch_bytes;
    std::size_t budget;
  };
  constexpr std::size_t kKiB = 1024;
  const Case cases[] = {
      {"small rows, cut at the batch size", 3000, 100, 100, 4, 50, 64 * kKiB, 4096 * kKiB},
      {"large rows, cut at the batch's bytes", 400, 20 * kKiB, 20 * kKiB, 4, 1000, 64 * kKiB, 1024 * kKiB},
      {"sixteen lanes that would gather more than the budget", 800, 8 * kKiB, 8 * kKiB, 16, 1000, 256 * kKiB,
       192 * kKiB},
      {"rows larger than the budget among small ones, in batches", 500, 2 * kKiB, 600 * kKiB, 8, 1000, 64 * kKiB,
       256 * kKiB},
      {"one statement per row, rows of 20 KiB", 300, 20 * kKiB, 20 * kKiB, 32, 0, 0, 128 * kKiB},
      {"one statement per row, rows larger than the budget among small ones", 500, 2 * kKiB, 600 * kKiB, 32, 0, 0,
       256 * kKiB},
  };
  for (const auto& c : cases) {
    std::vector<FakeAccount> accounts(c.accounts);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      accounts[i].length = i % 97 == 3 ? c.large_length : c.length;
      accounts[i].delay_ms = static_cast<int>(i % 3);
    }
    RunHarness harness(accounts);
    if (c.batch_size > 0) harness.take_batches();
    if (c.batch_bytes > 0) harness.batch_cut_bytes_ = c.batch_bytes;
    harness.write_memory_bytes_ = c.budget;
    const auto counters = harness.run(c.concurrency, c.batch_size);
    ASSERT_TRUE(counters.has_value()) << c.name << ": " << counters.error().report();
    EXPECT_EQ(counters->written, c.accounts) << c.name;
    const std::size_t copies = c.batch_size > 0 ? pipeline::kBatchWriteCopies : pipeline::kRowWriteCopies;
    // A row larger than the budget is written alone; 512 bytes are room for its address and document.
    EXPECT_LE(harness.max_bytes_in_flight_ * copies, std::max(c.budget, (c.large_length + 512) * copies)) << c.name;
    std::size_t rows = harness.started_.size();
    for (std::size_t i = 0; i < harness.batches_.size(); ++i) {
      rows += harness.batches_[i].size();
      EXPECT_LE(harness.batches_[i].size(), c.batch_size) << c.name;
      if (harness.batches_[i].size() > 1) {
        EXPECT_LE(harness.batch_bytes_[i], c.batch_bytes) << c.name;
      }
    }
    EXPECT_EQ(rows, c.accounts) << c.name;
    if (c.batch_size > 0 && c.length == c.large_length && c.length * c.batch_size <= c.batch_bytes) {
      // Rows that fit: every batch but the last of each lane is full.
      EXPECT_GE(harness.batches_.size(), c.accounts / c.batch_size) << c.name;
      EXPECT_LE(harness.batches_.size(), c.accounts / c.batch_size + c.concurrency) << c.name;
    }
  }
}

// An address that comes twice gets one row, the later account's, whether the two meet in one
// batch or in two; both accounts count as written. A later account whose row would make the batch
// too large in bytes starts the next batch instead of replacing the earlier row.
TEST(RunBackfillTest, AnAddressSeenTwiceIsWrittenInReplyOrder) {
  std::vector<FakeAccount> accounts(300);
  for (std::size_t i = 0; i < 300; ++i) accounts[i].delay_ms = static_cast<int>(300 - i) % 4;
  accounts[1].length = accounts[251].length = 3000;
  struct Setting {
    std::uint64_t concurrency, batch_size;
    std::size_t batch_bytes;
  };
  const Setting settings[] = {{32, 1, pipeline::kBatchBytes},
                              {32, 3, pipeline::kBatchBytes},
                              {32, 1000, pipeline::kBatchBytes},
                              {32, 1000, 4096},
                              {1, 1000, 4096}};
  for (const auto& [concurrency, batch_size, batch_bytes] : settings) {
    RunHarness harness(accounts);
    harness.same_address_as_ = {{1, 0}, {250, 10}, {251, 10}};  // 0 and 1 next to each other, 10 far away
    harness.take_batches();
    harness.batch_cut_bytes_ = batch_bytes;
    const auto counters = harness.run(concurrency, batch_size);
    ASSERT_TRUE(counters.has_value());
    EXPECT_EQ(counters->processed(), 300u) << batch_size;
    EXPECT_EQ(counters->written, 300u) << batch_size;
    const auto position = [&](std::size_t index) {
      return std::find(harness.finished_.begin(), harness.finished_.end(), index) - harness.finished_.begin();
    };
    for (const auto& batch : harness.batches_) {
      const auto has = [&](std::size_t index) { return std::count(batch.begin(), batch.end(), index) > 0; };
      EXPECT_FALSE(has(0) && has(1)) << batch_size;
      EXPECT_FALSE((has(10) || has(250)) && has(251)) << batch_size;
    }
    // The later account is written after the earlier one, or instead of it.
    const auto written_last = [&](std::size_t earlier, std::size_t later) {
      const auto end = static_cast<std::ptrdiff_t>(harness.finished_.size());
      return position(later) != end && (position(earlier) == end || position(earlier) < position(later));
    };
    EXPECT_TRUE(written_last(0, 1)) << batch_size;
    EXPECT_TRUE(written_last(10, 251)) << batch_size;
    EXPECT_TRUE(written_last(250, 251)) << batch_size;
    if (concurrency == 1 && batch_bytes == 4096) {
      // One lane: 251's row does not fit in place of 250's beside the rows before it.
      EXPECT_NE(position(250), static_cast<std::ptrdiff_t>(harness.finished_.size())) << "250 was replaced";
    }
  }
}

// Stress cases of the run loop. Blocks of 4,096 accounts that are all skipped (no write to wait
// on, as on a chain where most accounts are not mints) alternate with random mixes of written,
// skipped and failed accounts, whose writes complete at once, suspend for a turn of the loop, or
// take a millisecond. With `dry_run` every write completes at once, as a dry run's do.
std::vector<FakeAccount> mixed_accounts(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<FakeAccount> accounts(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& account = accounts[i];
    const auto roll = random() % 200;
    account.kind = (i / 4096) % 2 == 1 ? Kind::Skip
                   : roll < 100        ? Kind::Write
                   : roll < 180        ? Kind::Skip
                                       : Kind::FailWrite;
    account.delay_ms = roll == 0 ? 1 : roll % 2 == 0 ? 0 : -1;
  }
  return accounts;
}

struct Expected {
  std::uint64_t written = 0, skipped = 0, failed = 0;
};

Expected expected_counts(const std::vector<FakeAccount>& accounts) {
  Expected e;
  for (const auto& account : accounts) {
    if (account.kind == Kind::Write) ++e.written;
    if (account.kind == Kind::Skip) ++e.skipped;
    if (account.kind == Kind::FailWrite) ++e.failed;
  }
  return e;
}

// Runs `accounts` and checks what every run must give: each account processed once, the counts
// add up to what the fakes decided, each mint's row written exactly once, no skipped account
// written, no more writes at once than allowed.
void check_complete_run(const std::vector<FakeAccount>& accounts, std::uint64_t concurrency, std::uint64_t batch_size,
                        bool dry_run, const std::string& label) {
  RunHarness harness(accounts);
  if (batch_size > 0) harness.take_batches();
  if (dry_run) wire_dry_run_writes(harness.steps_);
  const auto counters = harness.run(concurrency, batch_size);
  ASSERT_TRUE(counters.has_value()) << label << ": " << counters.error().report();
  const auto expected = expected_counts(accounts);
  EXPECT_EQ(counters->total, accounts.size()) << label;
  EXPECT_EQ(counters->processed(), accounts.size()) << label;
  EXPECT_EQ(counters->written + counters->skipped + counters->failed, counters->processed()) << label;
  EXPECT_EQ(counters->skipped, expected.skipped) << label;
  EXPECT_EQ(counters->written, dry_run ? expected.written + expected.failed : expected.written) << label;
  EXPECT_EQ(counters->failed, dry_run ? 0 : expected.failed) << label;
  if (dry_run) return;
  std::vector<std::uint8_t> writes(accounts.size(), 0);
  for (const auto index : harness.started_) ++writes.at(index);
  for (const auto& batch : harness.batches_) {
    EXPECT_LE(batch.size(), batch_size) << label;
    for (const auto index : batch) ++writes.at(index);
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::uint8_t want = accounts[i].kind == Kind::Skip ? 0 : 1;
    if (writes[i] != want && wrong++ < 3) ADD_FAILURE() << label << ": account " << i << " written " << int(writes[i]);
  }
  EXPECT_EQ(wrong, 0u) << label;
  const std::uint64_t allowed =
      batch_size > 0 ? std::min<std::uint64_t>(std::max<std::uint64_t>(concurrency, 1), db::kMaxPoolConnections)
                     : std::max<std::uint64_t>(concurrency, 1);
  EXPECT_LE(harness.max_in_flight_, allowed) << label;
}

// Every size on both sides of the loop's yield every 4,096 accounts, every concurrency and batch
// size (up to one above the batch writer's reserve of 65,536 rows), with real and dry-run writes.
TEST(RunBackfillTest, EveryAccountCountsOnceAtEverySizeConcurrencyAndBatchSize) {
  std::uint32_t seed = 1;
  for (const std::size_t size : {4095u, 4096u, 4127u, 8193u}) {
    for (const std::uint64_t concurrency : {1u, 2u, 32u, 64u}) {
      for (const std::uint64_t batch_size : {0u, 1u, 7u, 1000u, 70000u}) {
        for (const bool dry_run : {false, true}) {
          check_complete_run(mixed_accounts(size, seed++), concurrency, batch_size, dry_run,
                             fmt::format("{} accounts, concurrency {}, batch size {}{}", size, concurrency, batch_size,
                                         dry_run ? ", dry run" : ""));
        }
      }
    }
  }
}

TEST(RunBackfillTest, EveryAccountCountsOnceInALongRun) {
  const auto accounts = mixed_accounts(131'075, 99);
  const std::pair<std::uint64_t, std::uint64_t> settings[] = {{1, 0},  {2, 1},     {32, 0},
                                                              {64, 7}, {64, 1000}, {32, 70000}};
  for (const auto& [concurrency, batch_size] : settings) {
    check_complete_run(accounts, concurrency, batch_size, false,
                       fmt::format("concurrency {}, batch size {}", concurrency, batch_size));
  }
  check_complete_run(accounts, 32, 0, true, "dry run");
  check_complete_run(accounts, 32, 1000, true, "dry run in batches");
}

// Concurrencies and batch sizes where some batches are still to be written when the 2,000th row
// is: 20,000 accounts hold about 9,000 mints, which 16 lanes of 1,000 would send only at the end.
const std::pair<std::uint64_t, std::uint64_t> kStopSettings[] = {{1, 0},  {32, 0},   {1, 7},
                                                                 {32, 7}, {1, 1000}, {2, 1000}};

// A stop ends the run with what was done: no write starts after it, the counts add up, and the
// batch writer drops what waits instead of waiting for room that never comes.
TEST(RunBackfillTest, AStopMidRunEndsTheRunWithTheCountsSoFar) {
  const auto accounts = mixed_accounts(20'000, 7);
  for (const auto& [concurrency, batch_size] : kStopSettings) {
    const auto label = fmt::format("concurrency {}, batch size {}", concurrency, batch_size);
    RunHarness harness(accounts);
    if (batch_size > 0) harness.take_batches();
    harness.stop_after_ = 2000;
    const auto counters = harness.run(concurrency, batch_size);
    ASSERT_TRUE(counters.has_value()) << label;
    EXPECT_LT(counters->processed(), accounts.size()) << label;
    EXPECT_EQ(counters->written + counters->skipped + counters->failed, counters->processed()) << label;
    EXPECT_GE(counters->written + counters->failed, 2000u) << label;
    EXPECT_THAT(harness.lines().back(), ::testing::Not(::testing::HasSubstr("Backfill finished"))) << label;
  }
}

// A writer that throws ends the run with an error once the other writes under way have ended; no
// new write starts after it, and the run does not wait for a lane that will never finish.
TEST(RunBackfillTest, AThrowingWriterEndsTheRunWithAnError) {
  auto accounts = mixed_accounts(12'000, 5);
  accounts[4500].kind = Kind::Throw;
  accounts[4500].delay_ms = 1;
  for (const auto& [concurrency, batch_size] : kStopSettings) {
    const auto label = fmt::format("concurrency {}, batch size {}", concurrency, batch_size);
    RunHarness harness(accounts);
    if (batch_size > 0) harness.take_batches();
    const auto counters = harness.run(concurrency, batch_size);
    ASSERT_FALSE(counters.has_value()) << label;
    EXPECT_EQ(counters.error().report(),
              "Error: the run stopped on an unexpected error\n\nCaused by:\n    the writer broke down\n")
        << label;
    EXPECT_EQ(harness.in_flight_, 0u) << label << ": the run ended before its writes";
    const auto expected = expected_counts(accounts);
    EXPECT_LT(harness.finished_.size(), expected.written + expected.failed) << label;
  }
}

// Per-row writes of one address follow list order whatever their speed, so the later account's
// row is the one that stays, as in batch mode.
TEST(RunBackfillTest, PerRowWritesOfOneAddressFollowListOrder) {
  std::vector<FakeAccount> accounts(2000);
  std::map<std::size_t, std::size_t> aliases;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    accounts[i].delay_ms = static_cast<int>((accounts.size() - i) % 5) - 1;  // later ones are quicker
    if (i % 10 != 0) aliases[i] = i - i % 10;  // ten accounts per address, next to each other
  }
  for (const std::uint64_t concurrency : {2u, 32u, 64u}) {
    RunHarness harness(accounts);
    harness.same_address_as_ = aliases;
    ASSERT_TRUE(harness.run(concurrency).has_value());
    std::map<std::size_t, std::size_t> last_of_address;
    for (const auto index : harness.finished_) {
      const auto address = harness.address_index(index);
      if (const auto at = last_of_address.find(address); at != last_of_address.end()) {
        EXPECT_LT(at->second, index) << "concurrency " << concurrency << ": " << index << " before " << at->second;
      }
      last_of_address[address] = index;
    }
    EXPECT_EQ(harness.finished_.size(), accounts.size());
  }
}

// A spill file that cannot be made or written ends the run before any write, naming the directory
// and the system's words; the node is not even asked when the directory cannot hold the file.
TEST(RunBackfillTest, SpillFileTroubleEndsTheRunBeforeAnyWrite) {
  std::vector<FakeAccount> accounts(20'000, FakeAccount{Kind::Write, 0, 0, 300});
  {
    RunHarness harness(accounts);
    harness.spill_directory_ = "/nonexistent/spill";
    bool asked = false;
    auto fetch = harness.steps_.fetch_accounts;
    harness.steps_.fetch_accounts = [&](const FetchRequest& request, const AccountSink& sink) {
      asked = true;
      return fetch(request, sink);
    };
    const auto counters = harness.run(32);
    ASSERT_FALSE(counters.has_value());
    EXPECT_EQ(counters.error().report(),
              "Error: cannot create a spill file in /nonexistent/spill\n\nCaused by:\n    No such file or directory\n");
    EXPECT_FALSE(asked);
  }
  for (const std::uint64_t batch_size : {0u, 1000u}) {
    RunHarness harness(accounts);
    if (batch_size > 0) harness.take_batches();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    small.rlim_cur = rlim_t{2} << 20;  // 20,000 rows of 300 bytes take 7 MB
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto counters = harness.run(32, batch_size);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_FALSE(counters.has_value());
    EXPECT_EQ(counters.error().report(), "Error: cannot write the spill file in " + harness.spill_directory_.string() +
                                             "\n\nCaused by:\n    File too large\n");
    EXPECT_TRUE(harness.started_.empty());
    EXPECT_TRUE(harness.batches_.empty());
    EXPECT_TRUE(harness.lines().empty());
  }
}

// A mix of mints and skipped accounts large enough that a failed call leaves more than the spill
// file's buffer behind it (rewinding cuts the file, not only the buffer).
std::vector<FakeAccount> every_third_skipped(std::size_t n, std::size_t length) {
  std::vector<FakeAccount> accounts(n, FakeAccount{Kind::Write, -1, 1, length});
  for (std::size_t i = 0; i < n; i += 3) accounts[i].kind = Kind::Skip;
  return accounts;
}

std::size_t writes_of(const std::vector<FakeAccount>& accounts) {
  return static_cast<std::size_t>(
      std::count_if(accounts.begin(), accounts.end(), [](const FakeAccount& a) { return a.kind != Kind::Skip; }));
}

FetchFailure transient_failure(std::string words, std::optional<std::chrono::seconds> pause = std::nullopt) {
  return FetchFailure{Error(std::move(words)), true, pause};
}

// A call that fails for a transient reason is made again with the same cursor, as often as the
// retries allow over the whole fetch; what the failed call brought is dropped, so every account
// counts once and nothing is written from a failed attempt or before the fetch has ended.
TEST(RunBackfillTest, TransientFetchFailuresAreRetriedWithTheSameCursor) {
  // 20,000 accounts of 300 bytes: a failed call leaves more than the spill file's 1 MiB buffer.
  struct Case {
    const char* name;
    std::size_t accounts;
    std::size_t page_size;
    std::map<std::size_t, bool> failing_calls;  // call -> transient
    std::uint64_t retries;
    bool succeeds;
    std::size_t calls;
    bool both_modes = false;  // also in batches
  };
  const std::vector<Case> cases = {
      {"one call, cut once, one retry", 20'000, 0, {{0, true}}, 1, true, 2, true},
      {"one call, cut twice, one retry", 2'000, 0, {{0, true}, {1, true}}, 1, false, 2},
      {"one call, cut twice, two retries", 2'000, 0, {{0, true}, {1, true}}, 2, true, 3},
      {"one call, a final failure is not retried", 2'000, 0, {{0, false}}, 3, false, 1},
      {"no retries", 2'000, 0, {{0, true}}, 0, false, 1},
      {"pages of 1000, two pages cut", 20'000, 1000, {{3, true}, {7, true}}, 2, true, 22, true},
      {"pages of 100, the same page cut twice", 2'000, 100, {{5, true}, {6, true}}, 2, true, 22},
      {"pages of 100, retries spent", 2'000, 100, {{3, true}, {7, true}, {11, true}}, 2, false, 12},
      {"pages of 7, the last page cut", 50, 7, {{7, true}}, 1, true, 9, true},
      {"pages of 7, a final failure on a page", 50, 7, {{2, false}}, 5, false, 3},
      {"pages of one", 5, 1, {{0, true}, {4, true}}, 2, true, 7},
  };
  for (const auto& c : cases) {
    for (const std::uint64_t batch_size : {0u, 100u}) {
      if (batch_size > 0 && !c.both_modes) continue;
      const auto accounts = every_third_skipped(c.accounts, 300);
      RunHarness harness(accounts);
      if (batch_size > 0) harness.take_batches();
      harness.page_size_ = c.page_size;
      harness.fetch_retries_ = c.retries;
      for (const auto& [call, transient] : c.failing_calls) {
        harness.failing_calls_.insert_or_assign(
            call, transient ? transient_failure("Connection reset by peer")
                            : FetchFailure{Error("HTTP status client error (400 Bad Request)"), false, std::nullopt});
      }
      const auto counters = harness.run(8, batch_size);
      EXPECT_EQ(harness.cursors_.size(), c.calls) << c.name;
      const auto lines = harness.lines();
      const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" WARN backfill_mint_accounts: the node call failed (") == 0;
      });
      if (!c.succeeds) {
        ASSERT_FALSE(counters.has_value()) << c.name;
        EXPECT_EQ(counters.error().message(), "failed to fetch program accounts for vmx_token_2022") << c.name;
        EXPECT_TRUE(harness.started_.empty()) << c.name;
        EXPECT_TRUE(harness.batches_.empty()) << c.name;
        // One warning for each call that was made again: every failing one but the last.
        const auto retried = std::count_if(c.failing_calls.begin(), c.failing_calls.end(),
                                           [&](const auto& failing) { return failing.first + 1 < c.calls; });
        EXPECT_EQ(warnings, retried) << c.name;
        continue;
      }
      ASSERT_TRUE(counters.has_value()) << c.name << ": " << counters.error().report();
      EXPECT_EQ(counters->total, c.accounts) << c.name;
      EXPECT_EQ(counters->processed(), c.accounts) << c.name;
      EXPECT_EQ(counters->written, writes_of(accounts)) << c.name;
      EXPECT_EQ(counters->skipped, c.accounts - writes_of(accounts)) << c.name;
      EXPECT_EQ(harness.progress_.decided.accounts(), c.accounts) << c.name;
      EXPECT_EQ(harness.progress_.decided.mints(), writes_of(accounts)) << c.name;
      // Each mint written once, in reply order per address.
      auto finished = harness.finished_;
      std::sort(finished.begin(), finished.end());
      EXPECT_EQ(std::adjacent_find(finished.begin(), finished.end()), finished.end()) << c.name;
      EXPECT_EQ(finished.size(), writes_of(accounts)) << c.name;
      EXPECT_EQ(static_cast<std::size_t>(warnings), c.failing_calls.size()) << c.name;
      // A failed call is asked again with its own cursor.
      for (const auto& [call, transient] : c.failing_calls) {
        ASSERT_LT(call + 1, harness.cursors_.size()) << c.name;
        EXPECT_EQ(harness.cursors_[call], harness.cursors_[call + 1]) << c.name << ", call " << call;
      }
      EXPECT_EQ(harness.progress_.context_slot, 4242u) << c.name;
    }
  }
}

// Pages are followed to the end and counted in the log; a node that gives back the cursor it was
// asked with would never end, and fails the fetch instead.
TEST(RunBackfillTest, PagesAreFollowedToTheEndAndAPageThatRepeatsItsCursorFails) {
  {
    RunHarness harness(every_third_skipped(25, 8));
    harness.page_size_ = 10;
    ASSERT_TRUE(harness.run(4).has_value());
    EXPECT_EQ(harness.cursors_, (std::vector<std::optional<std::string>>{std::nullopt, "10", "20"}));
    EXPECT_EQ(harness.lines().front(),
              std::string(kTarget) + "Fetched 25 program accounts in 3 pages (the first at slot 4242)");
  }
  {
    RunHarness harness(every_third_skipped(25, 8));
    harness.page_size_ = 10;
    auto fetch = harness.steps_.fetch_accounts;
    harness.steps_.fetch_accounts = [&](const FetchRequest& request,
                                        const AccountSink& sink) -> asio::awaitable<FetchOutcome> {
      auto part = co_await fetch(request, sink);
      if (part && request.cursor == "10") part->next_cursor = "10";
      co_return part;
    };
    const auto counters = harness.run(4);
    ASSERT_FALSE(counters.has_value());
    EXPECT_EQ(counters.error().chain().back(),
              "the node gave back the cursor it was asked with, so its pages would never end");
    EXPECT_TRUE(harness.started_.empty());
  }
}

// The one call refused as too large for one goes on in pages of 5,000, with one warning, and what
// the refused call had handed over is forgotten; told to keep the one call, the run fails with it.
TEST(RunBackfillTest, TheOneCallRefusedAsTooLargeGoesOnInPages) {
  const std::string words =
      "RPC response error -32600: Too many accounts requested (10000001 pubkeys), Please use getProgramAccountsV2 "
      "with pagination; ";
  for (const bool fall_back : {true, false}) {
    SCOPED_TRACE(fall_back ? "falls back" : "the one call only");
    RunHarness harness(every_third_skipped(12'000, 8));
    harness.fall_back_ = fall_back;
    auto pages = harness.steps_.fetch_accounts;
    harness.steps_.fetch_accounts = [&](const FetchRequest& request,
                                        const AccountSink& sink) -> asio::awaitable<FetchOutcome> {
      if (request.page_size > 0) co_return co_await pages(request, sink);
      harness.requests_.push_back(request);
      for (std::size_t i = 0; i < 10; ++i) harness.hand_over(sink, i);
      co_return tl::unexpected(FetchFailure{Error(words), false, std::nullopt, true});
    };
    const auto counts = harness.run(8);
    if (!fall_back) {
      ASSERT_FALSE(counts.has_value());
      EXPECT_EQ(counts.error().chain(),
                (std::vector<std::string>{"failed to fetch program accounts for vmx_token_2022", words}));
      EXPECT_EQ(harness.requests_.size(), 1u);
      EXPECT_TRUE(harness.started_.empty());
      continue;
    }
    ASSERT_TRUE(counts.has_value()) << counts.error().report();
    std::vector<std::uint32_t> sizes;
    for (const auto& request : harness.requests_) sizes.push_back(request.page_size);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{0, 5000, 5000, 5000}));
    EXPECT_EQ(counts->processed(), 12'000u);
    EXPECT_EQ(harness.started_.size(), 8000u);  // every account written once, none of the refused call's twice
    EXPECT_EQ(harness.progress_.page_size, 5000u);
    const auto lines = harness.lines();
    EXPECT_THAT(lines, ::testing::Contains(
                           std::string(" WARN backfill_mint_accounts: the node will not list the program's accounts in "
                                       "one call (") +
                           words +
                           "); asking in pages of 5000 accounts instead (--page-size N asks for pages directly, "
                           "--page-size 0 keeps the one call)"));
    EXPECT_THAT(lines, ::testing::Contains(std::string(kTarget) +
                                           "Fetched 12000 program accounts in 3 pages (the first at slot 4242)"));
  }
}

// Cursors that go round a cycle of 2 or 3 after the first page, and empty pages with new cursors
// for ever, end the walk: status 1 with its own words, after a bounded number of calls, no row.
TEST(RunBackfillTest, EveryWalkEnds) {
  struct Case {
    const char* name;
    std::size_t cycle;  // 0: a new cursor on every page
    std::size_t calls;
    std::string words;
  };
  const Case cases[] = {
      {"a cycle of 2", 2, 3,
       "page 3 led the walk back to the cursor page 1 had given, so its pages would go round for ever"},
      {"a cycle of 3", 3, 4,
       "page 4 led the walk back to the cursor page 1 had given, so its pages would go round for ever"},
      {"endless empty pages", 0, 1001,
       "1000 pages in a row brought no account (pages 2 to 1001), so the node's pages would never end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness harness(every_third_skipped(300, 8));
    harness.page_size_ = 100;
    std::size_t calls = 0;
    harness.steps_.fetch_accounts = [&](const FetchRequest& request,
                                        const AccountSink& sink) -> asio::awaitable<FetchOutcome> {
      ++calls;
      if (!request.cursor) {
        for (std::size_t i = 0; i < 100; ++i) harness.hand_over(sink, i);
        co_return FetchedPart{4242, "step 0"};
      }
      const std::size_t step = std::stoul(request.cursor->substr(5)) + 1;
      co_return FetchedPart{4242, fmt::format("step {}", c.cycle > 0 ? step % c.cycle : step)};
    };
    const auto counts = harness.run(4);
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error().chain(),
              (std::vector<std::string>{"failed to fetch program accounts for vmx_token_2022", c.words}));
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(harness.started_.empty());
  }
}

// --consistent: after the walk, sweeps ask for what was written since the walk's first slot, then
// since each sweep's own, until one brings nothing or comes in one page (at most 4, said when they
// run out); the swept accounts are written after the walk's, so a later state wins.
TEST(RunBackfillTest, ConsistentSweepsUntilTheCopyIsExactAtOneSlot) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::vector<std::size_t>>> sweeps;  // the accounts of each page of each sweep
    std::vector<std::uint64_t> since;                           // each sweep's changedSinceSlot
    std::optional<std::uint64_t> exact;
  };
  // The walk: 30 accounts in 3 pages at slots 100, 101, 102; each call after it one slot later.
  const Case cases[] = {
      {"the chain stood still", {{{}, {}}}, {100}, 103},
      {"a sweep of one page", {{{30, 31}}}, {100}, 103},
      {"changes, then none", {{{30}, {31}}, {{}, {}}}, {100, 103}, 105},
      {"a chain that keeps moving",
       {{{30}, {31}}, {{32}, {33}}, {{34}, {35}}, {{36}, {37}}, {{38}, {39}}},
       {100, 103, 105, 107},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accounts = every_third_skipped(40, 8);
    for (std::size_t i = 30; i < 40; ++i) accounts[i].kind = Kind::Write;
    RunHarness harness(accounts);
    harness.same_address_as_[30] = 1;  // a later state of account 1
    harness.page_size_ = 10;
    harness.consistent_ = true;
    std::vector<std::optional<std::uint64_t>> asked_since;
    std::size_t sweep = 0;
    harness.steps_.fetch_accounts = [&](const FetchRequest& request,
                                        const AccountSink& sink) -> asio::awaitable<FetchOutcome> {
      const std::uint64_t slot = 100 + asked_since.size();
      asked_since.push_back(request.changed_since_slot);
      if (!request.changed_since_slot) {
        const std::size_t from = request.cursor ? std::stoul(*request.cursor) : 0;
        for (std::size_t i = from; i < from + 10; ++i) harness.hand_over(sink, i);
        co_return FetchedPart{slot,
                              from + 10 < 30 ? std::optional<std::string>(std::to_string(from + 10)) : std::nullopt};
      }
      const std::size_t page = request.cursor ? std::stoul(*request.cursor) : 0;
      if (page == 0) ++sweep;
      const auto& pages = c.sweeps.at(sweep - 1);
      for (const auto i : pages.at(page)) harness.hand_over(sink, i);
      co_return FetchedPart{
          slot, page + 1 < pages.size() ? std::optional<std::string>(std::to_string(page + 1)) : std::nullopt};
    };
    const auto counts = harness.run(1);
    ASSERT_TRUE(counts.has_value()) << counts.error().report();
    std::vector<std::uint64_t> since;
    for (const auto& asked : asked_since) {
      if (asked && (since.empty() || since.back() != *asked)) since.push_back(*asked);
    }
    EXPECT_EQ(since, c.since);
    EXPECT_EQ(harness.progress_.exact_slot, c.exact);
    EXPECT_EQ(harness.progress_.context_slot, 100u);
    std::size_t swept = 0;
    for (std::size_t k = 0; k < since.size(); ++k) {
      for (const auto& page : c.sweeps[k]) swept += page.size();
    }
    EXPECT_EQ(counts->processed(), 30 + swept);
    // Account 1's later state (30) is written after it, whenever a sweep brought it.
    const auto first = std::find(harness.started_.begin(), harness.started_.end(), 1u);
    const auto later = std::find(harness.started_.begin(), harness.started_.end(), 30u);
    if (swept > 0) {
      ASSERT_NE(later, harness.started_.end());
      EXPECT_LT(first, later);
    }
    const auto lines = harness.lines();
    const std::string summary =
        fmt::format("{}Swept {} accounts written since slot 100 in {} sweeps of ", kTarget, swept, since.size());
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(summary)));
    if (c.exact) {
      EXPECT_THAT(lines,
                  ::testing::Contains(::testing::EndsWith(fmt::format(": the copy is exact at slot {}", *c.exact))));
    } else {
      EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(
                             "the chain kept moving through 4 sweeps, the last of which still brought accounts in "
                             "several pages: every account is as new as slot 109 (that sweep's first) or newer")));
    }
  }
}

TEST(RunBackfillTest, EachRetrySaysItsCauseAndPause) {
  RunHarness harness(every_third_skipped(300, 8));
  harness.fetch_retries_ = 2;
  harness.failing_calls_.insert_or_assign(0, transient_failure("HTTP status server error (503 Service Unavailable)"));
  harness.failing_calls_.insert_or_assign(
      1, FetchFailure{Error("operation timed out").context("HTTP transport error"), true, std::chrono::seconds(7)});
  ASSERT_TRUE(harness.run(4).has_value());
  const auto lines = harness.lines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         " WARN backfill_mint_accounts: the node call failed \\(HTTP status server error \\(503 "
                         "Service Unavailable\\)\\); trying again in 0\\.0 s \\(retry 1 of 2\\)")));
  // The node's Retry-After, within the longest pause of a node's (20 ms here).
  EXPECT_THAT(lines, ::testing::Contains(" WARN backfill_mint_accounts: the node call failed (HTTP transport error: "
                                         "operation timed out); trying again in 0.0 s (retry 2 of 2)"));
  // Counted where the run report reads the node's retries.
  EXPECT_EQ(harness.progress_.node_retries.load(), 2u);
}

TEST(RunBackfillTest, RetryPausesDoubleWithJitterUpToTheLongestOrFollowTheNode) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const milliseconds kMaxAsked = rpc::kMaxRetryAfter;
  struct Case {
    std::uint64_t attempt;
    std::optional<seconds> asked;
    milliseconds least, most;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt, milliseconds(750), milliseconds(1000)},
      {2, std::nullopt, milliseconds(1500), milliseconds(2000)},
      {5, std::nullopt, milliseconds(12'000), milliseconds(16'000)},
      {6, std::nullopt, milliseconds(22'500), milliseconds(30'000)},
      {100, std::nullopt, milliseconds(22'500), milliseconds(30'000)},
      {1, seconds(5), milliseconds(5000), milliseconds(5000)},
      {3, seconds(0), milliseconds(0), milliseconds(0)},
      // The node's own pause is taken beyond the longest of the run's, up to the one bound of them all.
      {1, seconds(100), milliseconds(100'000), milliseconds(100'000)},
      {1, seconds(500), kMaxAsked, kMaxAsked},
  };
  for (const auto& c : cases) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto pause = fetch_retry_pause(c.attempt, milliseconds(1000), milliseconds(30'000), c.asked);
      EXPECT_GE(pause, c.least) << c.attempt;
      EXPECT_LE(pause, c.most) << c.attempt;
      seen.insert(pause.count());
    }
    if (!c.asked) {
      EXPECT_GT(seen.size(), 10u) << "no jitter at attempt " << c.attempt;
    }
  }
}

// The prune gets the addresses of every row of the run, in reply order, and runs only after a
// complete run without failures that was not stopped.
TEST(RunBackfillTest, PruneRunsOnlyAfterACompleteRunWithoutFailures) {
  for (const std::uint64_t batch_size : {0u, 7u}) {
    const auto accounts = every_third_skipped(5000, 8);
    {
      RunHarness harness(accounts);
      if (batch_size > 0) harness.take_batches();
      harness.prune_ = true;
      harness.page_size_ = 999;
      ASSERT_TRUE(harness.run(4, batch_size).has_value());
      ASSERT_TRUE(harness.pruned_);
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (accounts[i].kind != Kind::Skip) expected.emplace_back(key_of(i).to_base58().view());
      }
      EXPECT_EQ(*harness.pruned_, expected);
      EXPECT_EQ(harness.prune_mints_, expected.size());
      EXPECT_EQ(harness.progress_.pruned, 3u);
      EXPECT_FALSE(harness.progress_.prune_held);
      EXPECT_THAT(harness.lines(),
                  ::testing::Contains(std::string(kTarget) +
                                      "Pruned 3 rows of mints the reply did not hold (100 rows were in the table)"));
    }
    {
      RunHarness harness(accounts);
      if (batch_size > 0) harness.take_batches();
      harness.prune_ = true;
      harness.prune_outcome_ = db::PruneOutcome{1000, 101, false, db::PruneOutcome::Held::TableShare};
      ASSERT_TRUE(harness.run(4, batch_size).has_value());
      EXPECT_EQ(harness.progress_.pruned, 0u);
      ASSERT_TRUE(harness.progress_.prune_held);
      EXPECT_EQ(harness.progress_.prune_held->guard, RunProgress::PruneGuard::TableShare);
      EXPECT_EQ(harness.progress_.prune_held->rows, 101u);
      EXPECT_THAT(
          harness.lines(),
          ::testing::Contains(" WARN backfill_mint_accounts: not pruning: 101 of the 1000 rows in the table are "
                              "of mints the reply did not hold, more than --prune-limit 10% allows; nothing "
                              "was deleted"));
    }
    {
      // The run found fewer mints than a recent run by more than the limit.
      RunHarness harness(accounts);
      if (batch_size > 0) harness.take_batches();
      harness.prune_ = true;
      const std::uint64_t mints = writes_of(accounts);
      harness.prune_outcome_ = db::PruneOutcome{3500, 40, false, db::PruneOutcome::Held::RecentRuns, mints + mints / 5};
      ASSERT_TRUE(harness.run(4, batch_size).has_value());
      EXPECT_EQ(harness.progress_.pruned, 0u);
      ASSERT_TRUE(harness.progress_.prune_held);
      EXPECT_EQ(harness.progress_.prune_held->guard, RunProgress::PruneGuard::RecentRuns);
      EXPECT_EQ(harness.progress_.prune_held->rows, 40u);
      EXPECT_THAT(harness.lines(),
                  ::testing::Contains(fmt::format(
                      " WARN backfill_mint_accounts: not pruning: this run found {} mints, {} fewer than the {} of a "
                      "recent complete run, a drop of more than --prune-limit 10% allows; nothing was deleted (40 "
                      "rows of mints the reply did not hold stay)",
                      mints, mints / 5, mints + mints / 5)));
    }
    {
      auto failing = accounts;
      failing[4000].kind = Kind::FailWrite;
      RunHarness harness(failing);
      if (batch_size > 0) harness.take_batches();
      harness.prune_ = true;
      ASSERT_TRUE(harness.run(4, batch_size).has_value());
      EXPECT_FALSE(harness.pruned_);
      EXPECT_FALSE(harness.progress_.pruned);
      EXPECT_THAT(harness.lines(), ::testing::Contains(::testing::HasSubstr("WARN backfill_mint_accounts: not "
                                                                            "pruning: 1 accounts failed")));
    }
    {
      RunHarness harness(accounts);
      if (batch_size > 0) harness.take_batches();
      harness.prune_ = true;
      harness.stop_after_ = 100;
      ASSERT_TRUE(harness.run(4, batch_size).has_value());
      EXPECT_FALSE(harness.pruned_);
    }
    {
      RunHarness harness(accounts);
      harness.prune_ = true;
      harness.fetch_error_ = Error("HTTP status client error (404 Not Found)");
      ASSERT_FALSE(harness.run(4, batch_size).has_value());
      EXPECT_FALSE(harness.pruned_);
    }
  }
}

TEST(RunBackfillTest, ProgramIdIsTheToken2022Program) {
  EXPECT_EQ(kToken2022ProgramId.to_base58().view(), "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf");
}

}  // namespace
}  // namespace ds::backfill
