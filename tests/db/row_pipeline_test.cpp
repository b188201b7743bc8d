// Rows written one statement and one transaction each, several to a connection in libpq's pipeline
// mode: against the test server, through pgbouncer in transaction mode, and with the server's
// sessions ended under rows in flight.
#include "db/row_pipeline.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pg_test_support.hpp"
#include "db/pgbouncer.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using ::testing::HasSubstr;
using testing::TestUrl;

// The rows of one test: distinct addresses, each with bytes and a document of its own.
struct Rows {
  explicit Rows(const std::string& prefix, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      addresses.push_back(fmt::format("{}_{}", prefix, i));
      bytes.push_back(std::vector<std::uint8_t>(40 + i % 300, static_cast<std::uint8_t>(i)));
      documents.push_back(fmt::format(R"({{"row":{}}})", i));
    }
    for (std::size_t i = 0; i < count; ++i) {
      rows.push_back({addresses[i], static_cast<std::int16_t>(i % 7), bytes[i], documents[i]});
    }
  }
  std::vector<std::string> addresses;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::string> documents;
  std::vector<MintAccountRow> rows;
};

class RowPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto admin_url = testing::database_url();
    if (admin_url.empty()) GTEST_SKIP() << "no test database (run through ctest, or set DS_TEST_DATABASE_URL)";
    database_ = testing::unique_name("ds_pipeline");
    AdminConnection(admin_url).create_database(database_);
    url_ = TestUrl::parse(admin_url).with_database(database_).str();
    db_ = std::make_unique<AdminConnection>(url_);
  }
  void TearDown() override {
    if (db_) {
      db_.reset();
      AdminConnection(testing::database_url()).exec(fmt::format("DROP DATABASE {} WITH (FORCE)", database_));
    }
  }

  std::shared_ptr<PgPool> pool(const std::string& url) {
    return create_pg_pool(io_.get_executor(), TestUrl::parse(url).with("sslmode", "disable").str()).value();
  }

  // Writes every row through `pipeline`, `concurrency` at a time; the outcomes by row.
  std::vector<Result<std::uint64_t>> write_all(RowPipeline& pipeline, const std::vector<MintAccountRow>& rows,
                                               std::size_t concurrency) {
    std::vector<Result<std::uint64_t>> outcomes(rows.size(), fail("not written"));
    auto task = [&]() -> asio::awaitable<bool> {
      std::size_t next = 0;
      std::size_t running = concurrency;
      asio::steady_timer all_done(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      for (std::size_t w = 0; w < concurrency; ++w) {
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
              while (next < rows.size()) {
                const std::size_t i = next++;
                outcomes[i] = co_await pipeline.write(rows[i]);
              }
            },
            [&](std::exception_ptr) {
              if (--running == 0) all_done.cancel();
            });
      }
      while (running > 0) co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return true;
    };
    (void)testing::run(io_, task());
    return outcomes;
  }

  std::size_t table_rows() { return std::stoul(*db_->scalar("SELECT count(*) FROM mint_accounts")); }

  // Rows in the table whose version, bytes or document differ from what was written.
  std::size_t different_rows(const Rows& written) {
    std::size_t different = 0;
    for (const auto& row : db_->rows("SELECT program_derived_address, version, encode(bytes, 'hex'), "
                                     "deserialized_data->>'row' FROM mint_accounts")) {
      const auto i = std::stoul(row[3].value_or("0"));
      std::string hex;
      for (const auto b : written.bytes[i]) hex += fmt::format("{:02x}", b);
      if (row[0] != written.addresses[i] || row[1] != std::to_string(i % 7) || row[2] != hex) ++different;
    }
    return different;
  }

  asio::io_context io_;
  std::string database_;
  std::string url_;
  std::unique_ptr<AdminConnection> db_;
};

// A row the server refuses fails alone with the server's words, whatever flight it shared; the
// rows before and after it in its flight are written, as the statement prepared by name.
TEST_F(RowPipelineTest, ARefusedRowFailsAloneInItsFlight) {
  const Rows rows("refused", 600);
  db_->exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.program_derived_address IN ('refused_17', 'refused_301') THEN RAISE EXCEPTION 'refused row %', "
      "NEW.program_derived_address; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION refuse()");
  for (const std::size_t concurrency : {1u, 16u, 128u}) {
    SCOPED_TRACE(fmt::format("{} in flight", concurrency));
    db_->exec("TRUNCATE mint_accounts");
    auto pipeline = RowPipeline::create(pool(url_), false, (concurrency + 15) / 16);
    const auto outcomes = write_all(*pipeline, rows.rows, concurrency);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (i == 17 || i == 301) {
        ASSERT_FALSE(outcomes[i]) << i;
        EXPECT_EQ(outcomes[i].error().message(), "failed inserting mint account db");
        EXPECT_THAT(outcomes[i].error().chain()[1], HasSubstr(fmt::format("refused row refused_{}", i)));
      } else {
        ASSERT_TRUE(outcomes[i]) << i << ": " << outcomes[i].error().report();
        EXPECT_EQ(*outcomes[i], 1u);
      }
    }
    EXPECT_EQ(table_rows(), rows.rows.size() - 2);
    EXPECT_EQ(different_rows(rows), 0u);
    EXPECT_TRUE(pipeline->named());
  }
}

// Sessions ended again and again under rows in flight, directly and behind pgbouncer in
// transaction mode: no row is lost, none is counted that the table does not hold, and with
// unchanged rows left alone a second pass changes none.
TEST_F(RowPipelineTest, SessionsEndedWithRowsInFlightLoseNoRow) {
  const Rows rows("ended", 2000);
  // A millisecond per row, so that the sessions end with rows in flight.
  db_->exec(
      "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.001); RETURN NEW; "
      "END $$;"
      "CREATE TRIGGER slow_row BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION slow_row()");
  const testing::Pgbouncer pooler(url_, {.pool_mode = "transaction", .pool_size = 20});
  for (const bool through_pooler : {false, true}) {
    SCOPED_TRACE(through_pooler ? "through pgbouncer" : "direct");
    db_->exec("TRUNCATE mint_accounts");
    auto pipeline = RowPipeline::create(pool(through_pooler ? pooler.url(database_) : url_), true, 8);
    // Three times, 600 rows apart, the sessions that run a statement end: fewer times than a row may
    // lose its connection (behind the pooler, which hands one row at a time to each session, a
    // row may be the only one to lose it, which counts against its tries).
    std::atomic<bool> writing{true};
    std::atomic<int> ended{0};
    std::thread ender([&] {
      AdminConnection admin(url_);
      for (std::size_t next = 300; writing && next < 2000;) {
        if (std::stoul(*admin.scalar("SELECT count(*) FROM mint_accounts")) >= next) {
          ended += std::stoi(*admin.scalar(
              fmt::format("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                          "datname = '{}' AND backend_type = 'client backend' AND pid <> pg_backend_pid() AND "
                          "state = 'active'",
                          database_)));
          next += 600;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto outcomes = write_all(*pipeline, rows.rows, 128);
    writing = false;
    ender.join();
    EXPECT_GE(ended.load(), 2);
    std::size_t failed = 0;
    for (const auto& outcome : outcomes) {
      if (!outcome && failed++ == 0) ADD_FAILURE() << outcome.error().report();
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(table_rows(), rows.rows.size());
    EXPECT_EQ(different_rows(rows), 0u);
    // A pooler in transaction mode hands the rows of a session to other server sessions, where
    // the statement prepared by name is unknown.
    EXPECT_EQ(pipeline->named(), !through_pooler);

    std::uint64_t changed = 0;
    for (const auto& outcome : write_all(*pipeline, rows.rows, 128)) changed += outcome.value_or(99);
    EXPECT_EQ(changed, 0u);
  }
}

}  // namespace
}  // namespace ds::db
