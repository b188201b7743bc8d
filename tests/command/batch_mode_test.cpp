// The command writing in batches (--batch-size) and leaving unchanged rows alone (--skip-unchanged),
// end to end against the node double and the test server.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "backfill/run.hpp"
#include "command/command_fixture.hpp"
#include "common/base64.hpp"
#include "node_double/expected_rows.hpp"
#include "node_double/node_double.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"

namespace ds::backfill {
namespace {
using ds::testing::ProcessResult;
using ::testing::HasSubstr;
using testing::Summary;
using testing::summary_of;
using tools::GeneratedAccount;
using tools::NodeDouble;
using tools::NodeDoubleConfig;
using tools::Reply;

// A bare getProgramAccounts reply holding `accounts` in this order, duplicates and all.
std::string reply_of(const std::vector<GeneratedAccount>& accounts) {
  std::string body = R"({"jsonrpc":"2.0","result":[)";
  const auto owner = kToken2022ProgramId.to_base58();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    body += fmt::format(
        R"({}{{"pubkey":"{}","account":{{"lamports":{},"data":["{}","base64"],"owner":"{}","executable":false,"rentEpoch":0}}}})",
        i == 0 ? "" : ",", accounts[i].address.to_base58().view(), accounts[i].lamports,
        common::base64_encode(accounts[i].data), owner.view());
  }
  return body + R"(],"id":0})";
}

// The account with its supply changed: still a mint with readable metadata, with other bytes and
// another document.
GeneratedAccount changed(GeneratedAccount account) {
  account.data.at(36) ^= 0x01;  // the low byte of the supply, after the mint authority
  return account;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

class BatchModeTest : public testing::FreshDatabaseTest {
 protected:
  BatchModeTest() : FreshDatabaseTest("batch") {}

  // Every column but the update time, in address order.
  std::vector<std::vector<std::optional<std::string>>> table() const {
    return db_->rows(
        "SELECT program_derived_address, version, encode(bytes, 'hex'), deserialized_data::text FROM mint_accounts "
        "ORDER BY 1");
  }

  std::optional<std::string> stored_bytes(const GeneratedAccount& account) const {
    return db_->scalar("SELECT encode(bytes, 'hex') FROM mint_accounts WHERE program_derived_address = '" +
                       std::string(account.address.to_base58().view()) + "'");
  }
};

TEST_F(BatchModeTest, EveryBatchSizeLeavesTheSameTableAndCounters) {
  NodeDoubleConfig config;
  config.accounts.accounts = 700;
  config.accounts.non_mint_share = 0.1;
  config.accounts.malformed_share = 0.05;
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node);
  std::optional<decltype(table())> first_table;
  std::optional<Summary> first_summary;
  for (const char* batch_size : {"0", "1", "7", "1000"}) {
    db_->exec("TRUNCATE mint_accounts");
    const auto result = backfill((*node)->url(), {"--batch-size", batch_size});
    ASSERT_EQ(result.status, 0) << batch_size << result.err;
    // Start, the runs table's absence, fetched, a progress line per 100 accounts, the summary.
    std::size_t run_lines = 0;
    for (auto at = result.out.find(" backfill_mint_accounts: "); at != std::string::npos;
         at = result.out.find(" backfill_mint_accounts: ", at + 1)) {
      ++run_lines;
    }
    EXPECT_EQ(run_lines, 4u + 7u + 1u) << batch_size << result.out;
    const auto rows = table();
    ASSERT_GT(rows.size(), 500u);
    if (!first_table) {
      first_table = rows;
      first_summary = summary_of(result);
      EXPECT_EQ(first_summary->inserted, rows.size());
      continue;
    }
    EXPECT_EQ(rows, *first_table) << batch_size;
    EXPECT_EQ(summary_of(result), *first_summary) << batch_size;
  }
}

// Into an empty table the batches go by COPY, with the same rows as the upsert leaves; over a table
// that holds rows, and from the first batch a COPY cannot take (an address that comes again in a
// later batch), they go as the upsert.
TEST_F(BatchModeTest, AFirstFillOfAnEmptyTableGoesByCopy) {
  db_->exec(
      "CREATE TABLE statements (query text);"
      "CREATE FUNCTION log_statement() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO statements VALUES (current_query()); RETURN NULL; END $$;"
      "CREATE TRIGGER log_statement AFTER INSERT ON mint_accounts FOR EACH STATEMENT EXECUTE FUNCTION log_statement()");
  const auto count_of = [&](const std::string& like) {
    return std::stoul(*db_->scalar("SELECT count(*) FROM statements WHERE query LIKE '" + like + "'"));
  };
  const auto copies = [&] { return count_of("COPY %"); };
  const auto batch_upserts = [&] { return count_of("INSERT%unnest%"); };
  NodeDoubleConfig config;
  config.accounts.accounts = 700;
  config.accounts.non_mint_share = 0.1;
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node);

  const auto first = backfill((*node)->url(), {"--batch-size", "50"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto rows = table();
  EXPECT_EQ(summary_of(first).inserted, rows.size());
  EXPECT_GE(copies(), rows.size() / 50);
  EXPECT_EQ(batch_upserts(), 0u);

  db_->exec("TRUNCATE statements");
  const auto again = backfill((*node)->url(), {"--batch-size", "50"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(table(), rows);
  EXPECT_EQ(copies(), 0u);
  EXPECT_GE(batch_upserts(), rows.size() / 50);

  // One lane: the address comes again a few batches on, whose COPY fails (and leaves nothing); that
  // batch and the rest go as the upsert.
  auto accounts = tools::generate_accounts(config.accounts);
  accounts.insert(accounts.begin() + 160, changed(accounts[10]));
  const auto rows_before = static_cast<std::size_t>(
      std::count_if(accounts.begin(), accounts.begin() + 160, [](const auto& a) { return a.expected.has_value(); }));
  config.reply = Reply::fixed(200, reply_of(accounts));
  auto repeating = NodeDouble::start(config);
  ASSERT_TRUE(repeating);
  db_->exec("TRUNCATE mint_accounts, statements");
  const auto repeated = backfill((*repeating)->url(), {"--batch-size", "50", "--concurrency", "1"});
  ASSERT_EQ(repeated.status, 0) << repeated.err;
  EXPECT_EQ(summary_of(repeated).failed, 0u);
  EXPECT_EQ(stored_bytes(accounts[160]), hex(accounts[160].data));
  EXPECT_EQ(copies(), rows_before / 50);
  EXPECT_GE(batch_upserts(), rows.size() / 50 - rows_before / 50);
}

// A batch the server refuses is written row by row: the bad row fails alone, with the usual line.
TEST_F(BatchModeTest, PoisonRowInABatchFailsAlone) {
  NodeDoubleConfig config;
  config.accounts.accounts = 300;
  const auto accounts = tools::generate_accounts(config.accounts);
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node);
  db_->exec("CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.program_derived_address = '" +
            std::string(accounts[42].address.to_base58().view()) +
            "' THEN RAISE EXCEPTION 'refused row'; END IF; RETURN NEW; END $$;"
            "CREATE TRIGGER poison BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION poison()");
  const auto result = backfill((*node)->url(), {"--batch-size", "100"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(summary_of(result), (Summary{300, 299, 1}));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts"), "299");
  EXPECT_FALSE(stored_bytes(accounts[42]).has_value());
  EXPECT_THAT(result.out, HasSubstr(" WARN backfill_mint_accounts: failed processing account: failed inserting mint "
                                    "account db\n"));
}

// One row per address, holding the later account in reply order, whether the two accounts meet
// in one batch or in two, or are written one at a time by tasks that run side by side; both count
// as processed and inserted.
TEST_F(BatchModeTest, AnAddressTwiceInTheReplyKeepsTheLaterAccount) {
  NodeDoubleConfig config;
  config.accounts.accounts = 2000;
  const auto original = tools::generate_accounts(config.accounts);
  auto accounts = original;
  // 300 addresses come twice: 100 next to each other, 200 far apart.
  std::vector<GeneratedAccount> later;
  for (std::size_t i = 0; i < 100; ++i) {
    later.push_back(changed(original[i * 10]));  // now at i * 11, after the i inserted before it
    accounts.insert(accounts.begin() + static_cast<std::ptrdiff_t>(i * 11 + 1), later.back());
  }
  for (std::size_t i = 0; i < 200; ++i) {
    later.push_back(changed(original[1200 + i]));
    accounts.push_back(later.back());
  }
  config.reply = Reply::fixed(200, reply_of(accounts));
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node);
  const std::vector<std::vector<std::string>> modes = {
      {}, {"--concurrency", "2"}, {"--batch-size", "1"}, {"--batch-size", "10"}, {"--batch-size", "1000"}};
  for (const auto& mode : modes) {
    const auto label = fmt::format("{}", fmt::join(mode, " "));
    db_->exec("TRUNCATE mint_accounts");
    const auto result = backfill((*node)->url(), mode);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(summary_of(result), (Summary{2300, 2300, 0})) << label;
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts"), "2000") << label;
    std::size_t earlier_kept = 0;
    for (const auto& account : later) earlier_kept += stored_bytes(account) != hex(account.data);
    EXPECT_EQ(earlier_kept, 0u) << label;
  }
}

// A chain holds mostly accounts that are not mints, in runs of thousands with no write between
// them: every mode gives the same counts and one row per mint.
TEST_F(BatchModeTest, MostlyNonMintsGiveTheSameCountsInEveryMode) {
  NodeDoubleConfig config;
  config.accounts.accounts = 20'000;
  config.accounts.non_mint_share = 0.95;
  const auto accounts = tools::generate_accounts(config.accounts);
  const auto mints = static_cast<std::uint64_t>(std::count_if(
      accounts.begin(), accounts.end(), [](const GeneratedAccount& a) { return a.expected.has_value(); }));
  ASSERT_GT(mints, 800u);
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node);
  const std::vector<std::vector<std::string>> modes = {
      {}, {"--concurrency", "2"}, {"--batch-size", "1000"}, {"--batch-size", "7", "--concurrency", "2"}};
  for (const auto& mode : modes) {
    const auto label = fmt::format("{}", fmt::join(mode, " "));
    db_->exec("TRUNCATE mint_accounts");
    const auto result = backfill((*node)->url(), mode);
    ASSERT_EQ(result.status, 0) << label << "\n" << result.err;
    EXPECT_EQ(summary_of(result), (Summary{20'000, mints, 0})) << label;
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts"), std::to_string(mints)) << label;
  }
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"--dry-run"},
                                               {"--dry-run", "--batch-size", "1000"},
                                               {"--dry-run", "--concurrency", "2"}}) {
    const auto result = backfill((*node)->url(), mode);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(fmt::format("Dry run: 20000 accounts fetched, {} mints would be written, {} "
                                                  "accounts skipped\n",
                                                  mints, 20'000 - mints)));
  }
}

// A second run over the same reply with three accounts changed restamps exactly those rows.
TEST_F(BatchModeTest, SkipUnchangedRestampsOnlyTheChangedRows) {
  NodeDoubleConfig config;
  config.accounts.accounts = 120;
  auto accounts = tools::generate_accounts(config.accounts);
  for (const char* batch_size : {"0", "25"}) {
    db_->exec("TRUNCATE mint_accounts");
    config.reply = Reply::fixed(200, reply_of(accounts));
    auto first = NodeDouble::start(config);
    ASSERT_TRUE(first);
    ASSERT_EQ(backfill((*first)->url(), {"--batch-size", batch_size}).status, 0);
    const auto before = *db_->scalar("SELECT max(db_updated_at) FROM mint_accounts");

    auto second_accounts = accounts;
    for (const std::size_t i : {5u, 60u, 119u}) second_accounts[i] = changed(second_accounts[i]);
    config.reply = Reply::fixed(200, reply_of(second_accounts));
    auto second = NodeDouble::start(config);
    ASSERT_TRUE(second);
    const auto result = backfill((*second)->url(), {"--batch-size", batch_size, "--skip-unchanged"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(summary_of(result), (Summary{120, 120, 0})) << batch_size;
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts WHERE db_updated_at > '" + before + "'"), "3")
        << batch_size;
    for (const std::size_t i : {5u, 60u, 119u}) {
      EXPECT_EQ(stored_bytes(second_accounts[i]), hex(second_accounts[i].data)) << batch_size;
    }
    // Without the option every row is restamped.
    const auto restamped = *db_->scalar("SELECT max(db_updated_at) FROM mint_accounts");
    ASSERT_EQ(backfill((*second)->url(), {"--batch-size", batch_size}).status, 0);
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts WHERE db_updated_at > '" + restamped + "'"), "120")
        << batch_size;
  }
}

// Accounts of 1 MB, written one statement per row with 100 in flight, and in batches of up to
// 1,000 rows by 16 writers: what the writes hold is bounded in bytes, not in rows, and every row is
// written exactly. Without that bound the rows in flight alone would take 400 MB, and batches cut
// by their row count only would hold every row of a lane, four times over.
TEST_F(BatchModeTest, LargeAccountsAreWrittenWithinTheWriteBudget) {
  constexpr long kMiB = 1024;  // in the KiB of ru_maxrss
  NodeDoubleConfig config;
  config.accounts.accounts = 120;
  config.accounts.data_size = 1'000'000;
  const auto path = std::filesystem::temp_directory_path() / ("large_accounts_" + std::to_string(::getpid()) + ".bin");
  {
    auto writer = tools::ExpectedRowsWriter::create(path);
    ASSERT_TRUE(writer) << writer.error().report();
    // One at a time: a child's peak RSS starts from the test's own at the fork.
    for (std::uint64_t i = 0; i < config.accounts.accounts; ++i) {
      ASSERT_TRUE(writer->add(tools::generate_account(config.accounts, i)));
    }
    ASSERT_TRUE(writer->close());
    ASSERT_EQ(writer->rows(), 120u);
  }
  db_->exec("CREATE TABLE expected (LIKE mint_accounts INCLUDING ALL)");
  db_->exec("COPY expected (program_derived_address, version, bytes, deserialized_data) FROM '" + path.string() +
            "' (FORMAT binary)");
  std::filesystem::remove(path);

  auto env = testing::command_env();
#if defined(DS_TEST_ADDRESS_SANITIZER)
  // Freed blocks wait in the sanitizer's quarantine (256 MB of them by default) before they are
  // used again, which would count in the peak as memory the writes hold.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan_options != nullptr ? asan_options : "") + ":quarantine_size_mb=16";
#endif
#if defined(DS_TEST_THREAD_SANITIZER)
  constexpr long kShadowFactor = 3;
#else
  constexpr long kShadowFactor = 1;
#endif
  const auto run = [&](const std::string& rpc_url, std::vector<std::string> extra) {
    std::vector<std::string> argv = {DS_BACKFILL_BINARY, "--rpc-url", rpc_url, "--database-url", url_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ds::testing::ProcessOptions options;
    options.env = env;
    return ds::testing::run_process(argv, options);
  };
  // The program and its libraries: a run whose node answers with an error.
  long baseline_kib = 0;
  {
    NodeDoubleConfig refusing;
    refusing.reply = Reply::fixed(200, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"busy"},"id":0})");
    auto node = NodeDouble::start(std::move(refusing));
    ASSERT_TRUE(node);
    const auto result = run((*node)->url(), {});
    ASSERT_EQ(result.status, 1) << result.err;
    baseline_kib = result.peak_rss_kib;
  }
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node);
  const std::vector<std::vector<std::string>> modes = {{"--concurrency", "100"},
                                                       {"--batch-size", "1000", "--concurrency", "16"}};
  for (const auto& mode : modes) {
    const auto label = fmt::format("{}", fmt::join(mode, " "));
    db_->exec("TRUNCATE mint_accounts");
    const auto result = run((*node)->url(), mode);
    ASSERT_EQ(result.status, 0) << label << "\n" << result.err;
    EXPECT_EQ(summary_of(result), (Summary{120, 120, 0})) << label;
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts m FULL JOIN expected e USING (program_derived_address) "
                          "WHERE m.program_derived_address IS NULL OR e.program_derived_address IS NULL "
                          "OR (m.version, m.bytes, m.deserialized_data) IS DISTINCT FROM "
                          "(e.version, e.bytes, e.deserialized_data)"),
              "0")
        << label;
    // The budget (64 MiB), what libpq keeps of the last statement on each of 16 connections, and
    // the reading of the reply.
    EXPECT_LE(result.peak_rss_kib, baseline_kib + kShadowFactor * 128 * kMiB) << label;
    std::cerr << label << ": peak RSS " << result.peak_rss_kib / kMiB << " MiB (" << baseline_kib / kMiB
              << " MiB without rows)\n";
  }
}

TEST_F(BatchModeTest, ATableThatCannotTakeBatchesStopsTheCommandBeforeTheFetch) {
  db_->exec("ALTER TABLE mint_accounts DROP COLUMN version");
  NodeDoubleConfig config;
  auto node = NodeDouble::start(config);
  ASSERT_TRUE(node);
  const auto result = backfill((*node)->url(), {"--batch-size", "100"});
  EXPECT_EQ(result.status, 101) << result.err;
  EXPECT_THAT(result.err, HasSubstr("The table public.mint_accounts cannot take the rows: column \"version\""));
  EXPECT_EQ((*node)->request_count(), 0u);
}

}  // namespace
}  // namespace ds::backfill
