// The verification against a real server: a table written by the row writer, then damaged by hand.
#include "db/verify_mint_accounts.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "db/pg_test_support.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using testing::TestUrl;

struct TestRow {
  std::string address;
  std::int16_t version = 1;
  std::vector<std::uint8_t> bytes;
  std::string document;

  [[nodiscard]] MintAccountRow view() const { return {address, version, bytes, document}; }
};

TestRow row(std::size_t i) {
  return {fmt::format("Verify{:08}", i), static_cast<std::int16_t>(i % 3),
          std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7},
          fmt::format(R"({{"name":"Token {}","decimals":6,"additionalMetadata":[["k","{}"]]}})", i, i)};
}

// Hands out `rows` in batches, as the spill file would, counting how often it was started.
struct ListedRows {
  std::vector<TestRow> rows;
  std::size_t at = 0;
  int rewinds = 0;
  std::function<void()> on_first_batch;  // once, when the first batch of the first pass is read
  std::optional<std::size_t> fail_at;

  VerifiedRows source() {
    VerifiedRows source;
    source.rewind = [this]() -> Result<void> {
      at = 0;
      ++rewinds;
      return {};
    };
    source.next = [this](std::vector<MintAccountRow>& out, std::size_t most) -> Result<bool> {
      if (rewinds == 1 && at == 0 && on_first_batch) on_first_batch();
      out.clear();
      for (; out.size() < most && at < rows.size(); ++at) {
        if (fail_at && at == *fail_at) return fail("the spill file in /tmp cannot be read");
        out.push_back(rows[at].view());
      }
      return at < rows.size();
    };
    return source;
  }
};

class VerifyMintAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto admin_url = testing::database_url();
    if (admin_url.empty()) GTEST_SKIP() << "no test database (run through ctest)";
    name_ = testing::unique_name("verify");
    AdminConnection(admin_url).create_database(name_);
    url_ = TestUrl::parse(admin_url).with_database(name_).str();
    db_ = std::make_unique<AdminConnection>(url_);
    pool_ = create_pg_pool(io_.get_executor(), TestUrl::parse(url_).with("application_name", name_).str()).value();
  }

  // Writes `count` rows with the row writer and lists them.
  ListedRows written(std::size_t count) {
    ListedRows listed;
    for (std::size_t i = 0; i < count; ++i) listed.rows.push_back(row(i));
    for (std::size_t at = 0; at < count; at += 1000) {
      std::vector<MintAccountRow> views;
      for (std::size_t i = at; i < std::min(count, at + 1000); ++i) views.push_back(listed.rows[i].view());
      const auto outcome = testing::run(io_, upsert_mint_account_batch(*pool_, views, false));
      for (const auto& written_row : outcome.rows) {
        if (!written_row) throw std::runtime_error(written_row.error().one_line());
      }
    }
    return listed;
  }

  Result<VerifyOutcome> verify(ListedRows& listed, VerifyOptions options = {}) {
    return testing::run(io_, verify_mint_accounts(*pool_, listed.source(), options));
  }

  asio::io_context io_;
  std::string name_, url_;
  std::unique_ptr<AdminConnection> db_;
  std::shared_ptr<PgPool> pool_;
};

using Differing = VerifyOutcome::Differing;

// A table damaged by hand (a row deleted, rows changed in each column, rows added) is reported
// exactly, with its first addresses of each kind; batches of 4 put the damage on both sides of
// their edges. The same rows against the table before the damage match it.
TEST_F(VerifyMintAccountsTest, ReportsExactlyTheRowsDamagedByHand) {
  auto listed = written(30);
  auto exact = verify(listed, {.batch_rows = 4});
  ASSERT_TRUE(exact.has_value()) << exact.error().one_line();
  EXPECT_TRUE(exact->matches());
  EXPECT_EQ(exact->equal, 30u);
  EXPECT_EQ(exact->extra, 0u);

  const auto at = [](std::size_t i) { return row(i).address; };
  db_->exec(fmt::format("DELETE FROM mint_accounts WHERE program_derived_address IN ('{}', '{}')", at(3), at(4)));
  db_->exec(fmt::format("UPDATE mint_accounts SET version = version + 1 WHERE program_derived_address = '{}'", at(7)));
  db_->exec(fmt::format("UPDATE mint_accounts SET bytes = '\\x00' WHERE program_derived_address = '{}'", at(8)));
  db_->exec(
      fmt::format("UPDATE mint_accounts SET deserialized_data = deserialized_data || '{{\"decimals\":9}}' "
                  "WHERE program_derived_address = '{}'",
                  at(12)));
  db_->exec(fmt::format(
      "UPDATE mint_accounts SET bytes = '\\x00', deserialized_data = NULL WHERE program_derived_address = '{}'",
      at(13)));
  db_->exec(
      "INSERT INTO mint_accounts (program_derived_address, version, bytes) "
      "VALUES ('Extra2', 1, '\\x01'), ('Extra1', 1, '\\x01'), ('Extra3', 1, '\\x01')");
  // Written again as the same JSON value in other words, a document is still equal.
  listed.rows[20].document = R"({"additionalMetadata": [["k", "20"]], "decimals": 6, "name": "Token 20"})";

  const auto damaged = verify(listed, {.batch_rows = 4, .examples = 2});
  ASSERT_TRUE(damaged.has_value()) << damaged.error().one_line();
  EXPECT_FALSE(damaged->matches());
  EXPECT_EQ(damaged->equal, 24u);
  EXPECT_EQ(damaged->missing, 2u);
  EXPECT_EQ(damaged->differing, 4u);
  EXPECT_EQ(damaged->version_differs, 1u);
  EXPECT_EQ(damaged->bytes_differ, 2u);
  EXPECT_EQ(damaged->document_differs, 2u);
  EXPECT_EQ(damaged->extra, 3u);
  EXPECT_EQ(damaged->missing_examples, (std::vector<std::string>{at(3), at(4)}));
  EXPECT_EQ(damaged->differing_examples,
            (std::vector<Differing>{{at(7), true, false, false}, {at(8), false, true, false}}));
  EXPECT_EQ(damaged->extra_examples, (std::vector<std::string>{"Extra1", "Extra2"}));

  // Without a full reply the rows it does not hold cannot be told; the rest is the same.
  const auto partial = verify(listed, {.count_extra = false, .batch_rows = 4});
  ASSERT_TRUE(partial.has_value()) << partial.error().one_line();
  EXPECT_EQ(partial->extra, std::nullopt);
  EXPECT_TRUE(partial->extra_examples.empty());
  EXPECT_EQ(partial->differing, 4u);
}

// An address the rows hold twice (the chain moved between two pages) is judged by its later row,
// in one batch or across two.
TEST_F(VerifyMintAccountsTest, AnAddressSeenTwiceIsJudgedByItsLaterRow) {
  auto listed = written(10);
  auto stale = [](std::size_t i) {
    auto earlier = row(i);
    earlier.bytes = {0xee};
    return earlier;
  };
  listed.rows.insert(listed.rows.begin(), stale(5));  // before the stored state, across batches
  listed.rows.push_back(stale(6));                    // after it: the table is behind
  listed.rows.insert(listed.rows.begin() + 2, stale(1));
  for (const std::size_t batch : {std::size_t{3}, std::size_t{1000}}) {
    const auto outcome = verify(listed, {.batch_rows = batch});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().one_line();
    EXPECT_EQ(outcome->equal, 9u) << batch;
    EXPECT_EQ(outcome->differing, 1u) << batch;
    ASSERT_EQ(outcome->differing_examples.size(), 1u) << batch;
    EXPECT_EQ(outcome->differing_examples.front().address, row(6).address) << batch;
    EXPECT_EQ(outcome->extra, 0u) << batch;
  }
}

// A long run past many batches, with damage spread over it, and a session ended under it: the
// verification starts over and counts each row once.
TEST_F(VerifyMintAccountsTest, ALongRunLosingItsSessionCountsEachRowOnce) {
  auto listed = written(25'000);
  db_->exec("DELETE FROM mint_accounts WHERE program_derived_address IN ('Verify00000999', 'Verify00024999')");
  db_->exec("UPDATE mint_accounts SET version = 9 WHERE program_derived_address = 'Verify00012000'");
  AdminConnection admin(testing::database_url());
  listed.on_first_batch = [&] {
    admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + name_ + "'");
  };
  const auto outcome = verify(listed);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().one_line();
  EXPECT_EQ(listed.rewinds, 2);
  EXPECT_EQ(outcome->equal, 24'997u);
  EXPECT_EQ(outcome->missing, 2u);
  EXPECT_EQ(outcome->differing, 1u);
  EXPECT_EQ(outcome->extra, 0u);
}

// A row source that fails, or a server that refuses, says why and changes nothing.
TEST_F(VerifyMintAccountsTest, AFailureSaysWhy) {
  auto listed = written(20);
  listed.fail_at = 12;
  auto outcome = verify(listed, {.batch_rows = 5});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "failed to verify public.mint_accounts");
  EXPECT_EQ(outcome.error().chain().back(), "the spill file in /tmp cannot be read");

  db_->exec("ALTER TABLE mint_accounts RENAME COLUMN bytes TO data");
  listed.fail_at.reset();
  outcome = verify(listed);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "failed to verify public.mint_accounts");
  EXPECT_THAT(outcome.error().one_line(), ::testing::HasSubstr("column stored.bytes does not exist"));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts"), "20");
}

}  // namespace
}  // namespace ds::db
