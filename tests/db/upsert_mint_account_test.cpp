/*
 * Checks what the mint account writers store, which errors they report and how many changed rows
 * they claim, against a real PostgreSQL server. The fixture pairs a pool under test with a
 * separate admin connection that reads the table back, so results are judged by what the server
 * holds. Rows written to the fixture's own database stay there, hence the unique addresses. Tests
 * that need another table, a trigger, a server setting or a proxy create their own database, and
 * release their pool before dropping it.
 */
#include "db/upsert_mint_account.hpp"

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "db/pg_test_support.hpp"
#include "db/row_pipeline.hpp"
#include "db/transaction_proxy.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using ::testing::HasSubstr;
using testing::TestUrl;

// Gives two lowercase digits per byte, so {0, 0xff} becomes "00ff", and an empty span gives empty
// text, which decode() turns into empty bytes and not NULL.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

class UpsertMintAccountTest : public ::testing::Test {
 protected:
  // A skip here returns with admin_ and pool_ still null; GoogleTest then leaves the test body
  // out, so no test has to check them.
  void SetUp() override {
    url_ = testing::database_url();
    if (url_.empty()) GTEST_SKIP() << "no test database (run through ctest, or set DS_TEST_DATABASE_URL)";
    admin_ = std::make_unique<AdminConnection>(url_);
    pool_ = create_pg_pool(io_.get_executor(), url_).value();
  }

  // Runs the write to its end before returning, so the caller's temporaries behind address, bytes
  // and document outlive the coroutine that uses them.
  Result<void> upsert(std::string_view address, std::span<const std::uint8_t> bytes, const boost::json::value& document,
                      std::int16_t version) {
    return testing::run(io_, upsert_mint_account(*pool_, address, bytes, document, version));
  }

  // Returns the row's version, bytes in hex, document and update time, in that order, as text. It
  // throws unless exactly one row matches, so callers may index the result. The address goes into
  // the SQL unescaped and must hold no quote.
  std::vector<std::optional<std::string>> row(std::string_view address) {
    auto rows = admin_->rows(
        fmt::format("SELECT version::text, encode(bytes, 'hex'), deserialized_data::text, db_updated_at::text "
                    "FROM public.mint_accounts WHERE program_derived_address = '{}'",
                    address));
    if (rows.size() != 1) throw std::runtime_error(fmt::format("{} rows for {}", rows.size(), address));
    return rows.front();
  }

  // Declared before pool_, which is built on its executor, so that the pool is destroyed first.
  asio::io_context io_;
  std::string url_;
  std::unique_ptr<AdminConnection> admin_;
  std::shared_ptr<PgPool> pool_;
};

TEST_F(UpsertMintAccountTest, InsertsANewRowThenTheSecondWriteWins) {
  const auto address = testing::unique_name("Mint");
  const std::vector<std::uint8_t> first_bytes{0, 1, 2, 0xff};
  const std::vector<std::uint8_t> second_bytes{9, 8, 7};
  ASSERT_TRUE(upsert(address, first_bytes, {{"name", "First"}, {"decimals", 6}}, 3));
  const auto inserted = row(address);
  EXPECT_EQ(inserted[0], "3");
  EXPECT_EQ(inserted[1], "000102ff");
  // This is the server's own rendering: jsonb puts a space after each colon and comma and sorts
  // shorter keys first, so "name" comes before "decimals" whatever order was sent.
  EXPECT_EQ(inserted[2], R"({"name": "First", "decimals": 6})");
  ASSERT_TRUE(inserted[3]);

  // The last check asks for a strictly later update time, so the two writes must not fall on the
  // same instant.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(upsert(address, second_bytes, {{"name", "Second"}}, 4));
  const auto updated = row(address);
  EXPECT_EQ(updated[0], "4");
  EXPECT_EQ(updated[1], "090807");
  EXPECT_EQ(updated[2], R"({"name": "Second"})");
  EXPECT_EQ(admin_->scalar(fmt::format("SELECT '{}'::timestamptz > '{}'::timestamptz", *updated[3], *inserted[3])),
            "t");
}

TEST_F(UpsertMintAccountTest, StoresTheVersionAsGiven) {
  // The run passes the header byte widened without sign: 255 must stay 255, 0 must not be NULL.
  const std::int16_t versions[] = {0, 1, 255, 256, 32767, -1, -32768};
  // The other values guard the two-byte encoding: 256 is 0x0100 and would read back as 1 with its
  // bytes swapped, -1 has all bits set, and 32767 and -32768 are the ends of the range.
  for (const auto version : versions) {
    SCOPED_TRACE(version);
    const auto address = testing::unique_name("Version");
    ASSERT_TRUE(upsert(address, std::vector<std::uint8_t>{1}, {{"v", version}}, version));
    EXPECT_EQ(row(address)[0], std::to_string(version));
  }
}

TEST_F(UpsertMintAccountTest, StoresTheBytesUnaltered) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::uint8_t> big(2 * 1024 * 1024);
  for (auto& b : big) b = static_cast<std::uint8_t>(random());
  const std::vector<std::vector<std::uint8_t>> cases{
      {},                  // empty, which must not turn into NULL
      {0, 0, 0},           // zeros are data, not terminators
      {0x5c, 0x78, 0x27},  // backslash, 'x', quote: text escapes mean nothing in binary
      big,                 // several MiB: sent in more than one write
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    const auto address = testing::unique_name("Bytes");
    auto written = upsert(address, bytes, {{"size", bytes.size()}}, 0);
    ASSERT_TRUE(written) << written.error().report();
    // Comparing digests on the server keeps the answer to one letter even for the large case. Were
    // the column NULL, the first half would be NULL and the second false, which makes the whole
    // 'f' and fails the test.
    EXPECT_EQ(admin_->scalar(fmt::format("SELECT md5(bytes) = md5(decode('{}', 'hex')) AND bytes IS NOT NULL FROM "
                                         "public.mint_accounts WHERE program_derived_address = '{}'",
                                         hex(bytes), address)),
              "t");
  }
}

TEST_F(UpsertMintAccountTest, SendsTheDocumentAsCompactJsonText) {
  // The jsonb column normalises what it stores, so the text as sent is read from the statement
  // log of a database that logs every statement.
  const auto database = testing::unique_name("ds_json_log");
  admin_->create_database(database);
  // A setting made with ALTER DATABASE applies only to sessions opened afterwards, so the pool is
  // created after it.
  admin_->exec(fmt::format("ALTER DATABASE {} SET log_statement = 'all'", database));
  auto pool = create_pg_pool(io_.get_executor(), TestUrl::parse(url_).with_database(database).str()).value();

  // The document mixes what a serializer could get wrong: letters beyond ASCII, quotes, a control
  // character, a fraction, an empty object, and a number too long for 64 bits that must stay a
  // string.
  const auto document = boost::json::parse(R"({
      "name": "Caf\u00e9 \"Token\"", "symbol": "C\u2603", "uri": "https://x.test/a?b=1&c=\u0001",
      "zeta": [1, 2.5, -3, true, null], "alpha": {"nested": {}}, "supply": "340282366920938463463374607431768211455"
  })");
  // Keys keep the order of the document, with "zeta" before "alpha"; é and ☃ travel as plain UTF-8
  // while the control character stays escaped, and Boost.JSON writes 2.5 as 2.5E0.
  const std::string expected =
      "{\"name\":\"Café \\\"Token\\\"\",\"symbol\":\"C☃\",\"uri\":\"https://x.test/a?b=1&c=\\u0001\","
      "\"zeta\":[1,2.5E0,-3,true,null],\"alpha\":{\"nested\":{}},\"supply\":"
      "\"340282366920938463463374607431768211455\"}";
  const auto address = testing::unique_name("Json");
  auto written = testing::run(io_, upsert_mint_account(*pool, address, std::vector<std::uint8_t>{1}, document, 0));
  ASSERT_TRUE(written) << written.error().report();

  const auto log = testing::read_file(testing::server_log_path());
  // The first letter is left out so that the marker matches "Parameters" and "parameters" alike.
  // The unique address singles out this write among all the statements in the log.
  const auto marker = fmt::format("arameters: $1 = '{}', $2 = '0', $3 = '\\x01', $4 = '", address);
  const auto at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << "no statement log line for " << address;
  // The document ends with its log line, because a serialized control character is escaped and so
  // no raw line break can occur inside it.
  const auto line_end = log.find('\n', at);
  auto quoted = log.substr(at + marker.size(), line_end - at - marker.size());
  ASSERT_TRUE(quoted.ends_with('\''));
  quoted.pop_back();
  std::string sent;
  // The log doubles each single quote inside a value. This undoes it: for a''b the first quote is
  // copied and the extra step skips its twin, giving a'b.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    sent.push_back(quoted[i]);
    if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  EXPECT_EQ(sent, expected);

  AdminConnection check(TestUrl::parse(url_).with_database(database).str());
  // Dollar quoting carries the backslashes and quotes of the expected text into SQL as they are.
  // The comparison is between jsonb values, so spacing and key order play no part.
  EXPECT_EQ(check.scalar(fmt::format("SELECT deserialized_data = $${}$$::jsonb FROM public.mint_accounts "
                                     "WHERE program_derived_address = '{}'",
                                     expected, address)),
            "t");
  pool.reset();
  // The check connection is still open on this database, and a plain DROP DATABASE would be
  // refused because of it; FORCE ends such sessions.
  admin_->exec(fmt::format("DROP DATABASE {} WITH (FORCE)", database));
}

TEST_F(UpsertMintAccountTest, TableWithoutVersionColumnFailsWithTheServersMessage) {
  const auto database = testing::unique_name("ds_no_version");
  admin_->create_database(database,
                          "CREATE TABLE public.mint_accounts (program_derived_address text PRIMARY KEY, "
                          "bytes bytea, deserialized_data jsonb, db_updated_at timestamptz)");
  auto pool = create_pg_pool(io_.get_executor(), TestUrl::parse(url_).with_database(database).str()).value();
  // The second attempt must give the same error as the first, which shows that the failed
  // statement left nothing behind on the connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written =
        testing::run(io_, upsert_mint_account(*pool, testing::unique_name("NoVersion"), std::vector<std::uint8_t>{1},
                                              boost::json::value{{"a", 1}}, 0));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "failed inserting mint account db");
    // Stops the test before chain()[1] is read, as that entry exists only when the error has a
    // cause; entry 0 is the writer's own message.
    ASSERT_EQ(written.error().cause_count(), 1u);
    EXPECT_EQ(written.error().chain()[1], "ERROR: column \"version\" of relation \"mint_accounts\" does not exist");
  }
  // A statement error leaves the connection usable: both attempts used the same one.
  EXPECT_EQ(pool->status().opened, 1u);
  EXPECT_EQ(pool->status().idle, 1u);
  pool.reset();
  admin_->exec(fmt::format("DROP DATABASE {} WITH (FORCE)", database));
}

// A batch whose connection is lost is split until the row that ends its own session is alone: that
// row fails after ending at most four sessions, counting the batch and its parts, and every other
// row of the batch is written; a row the server refuses in the same batch fails alone too.
TEST_F(UpsertMintAccountTest, ABatchRowThatEndsItsSessionFailsAloneAndEndsAtMostFour) {
  const auto database = testing::unique_name("ds_poison");
  admin_->create_database(database);
  AdminConnection db(TestUrl::parse(url_).with_database(database).str());
  // killing is the index of the row whose trigger ends the session, and refused, if set, the index
  // of the row whose trigger raises an error. The cases move the two to the edges of the batch and
  // next to each other, where splitting has the least room.
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t killing;
    std::optional<std::size_t> refused;
  };
  const Case cases[] = {
      {"in the middle of 1000", 1000, 500, std::nullopt},
      {"first of 300, a refused row last", 300, 0, 299},
      {"last of 300, a refused row first", 300, 299, 0},
      {"next to a refused row", 50, 20, 21},
      {"one of two", 2, 1, std::nullopt},
      {"alone", 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < c.rows; ++i) addresses.push_back(testing::unique_name("Batch"));
    // The trigger counts its kills in a sequence because nextval survives the rollback that
    // follows a lost session, where a row in a table would not. The sleep gives the backend time
    // to act on its own termination while still inside the row. The sequence is created anew for
    // every case, so the count starts over.
    db.exec(fmt::format(
        "DROP TRIGGER IF EXISTS poison ON mint_accounts; DROP SEQUENCE IF EXISTS killing_sends; "
        "CREATE SEQUENCE killing_sends; CREATE OR REPLACE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN IF NEW.program_derived_address = '{}' THEN PERFORM nextval('killing_sends'); "
        "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(1); END IF; "
        "IF NEW.program_derived_address = '{}' THEN RAISE EXCEPTION 'refused row'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER poison BEFORE INSERT OR UPDATE ON mint_accounts FOR EACH ROW EXECUTE FUNCTION poison()",
        addresses[c.killing], c.refused ? addresses[*c.refused] : std::string("none")));
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    std::vector<MintAccountRow> rows;
    for (const auto& address : addresses) rows.push_back({address, 1, bytes, R"({"a":1})"});
    auto pool = create_pg_pool(io_.get_executor(), TestUrl::parse(url_).with_database(database).str()).value();
    const auto outcomes = testing::run(io_, upsert_mint_account_batch(*pool, rows, false)).rows;
    ASSERT_EQ(outcomes.size(), c.rows) << c.name;
    for (std::size_t i = 0; i < c.rows; ++i) {
      // An empty optional is unequal to every index, so without a refused row only the killing one
      // is expected to fail.
      const bool fails = i == c.killing || i == c.refused;
      EXPECT_EQ(outcomes[i].has_value(), !fails) << c.name << ", row " << i;
      if (!outcomes[i]) {
        EXPECT_EQ(outcomes[i].error().message(), "failed inserting mint account db") << c.name;
      }
    }
    // The row that kills and the refused one, if any, are missing from the table: 300 rows with a
    // refused one leave 298, and 1000 without leave 999.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mint_accounts"), std::to_string(c.rows - (c.refused ? 2 : 1))) << c.name;
    // The sequence counts from 1, so after three kills last_value reads 3.
    const auto sessions_ended = std::stoi(*db.scalar("SELECT last_value FROM killing_sends"));
    EXPECT_GE(sessions_ended, 1) << c.name;
    EXPECT_LE(sessions_ended, 4) << c.name;
    pool.reset();
    // The next case counts the whole table, so it has to start empty.
    db.exec("TRUNCATE mint_accounts");
  }
  admin_->exec(fmt::format("DROP DATABASE {} WITH (FORCE)", database));
}

// The writers say how many rows the server changed: every row, unless unchanged rows are left
// alone, in which case only the new and the changed ones.
TEST_F(UpsertMintAccountTest, WritersCountTheRowsTheServerChanged) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const std::vector<std::uint8_t> other{4};
  const auto row_address = testing::unique_name("Counted");
  const MintAccountRow row{row_address, 1, bytes, R"({"a":1})"};
  EXPECT_EQ(testing::run(io_, upsert_mint_account_row(*pool_, row, false)).value(), 1u);
  // An identical row sent again is still rewritten and counted here, while the next call, told to
  // leave unchanged rows alone, counts 0.
  EXPECT_EQ(testing::run(io_, upsert_mint_account_row(*pool_, row, false)).value(), 1u);
  EXPECT_EQ(testing::run(io_, upsert_mint_account_row(*pool_, row, true)).value(), 0u);
  // Only the version differs, from 1 to 2, and that alone makes the row a changed one.
  EXPECT_EQ(testing::run(io_, upsert_mint_account_row(*pool_, {row_address, 2, bytes, R"({"a":1})"}, true)).value(),
            1u);

  std::vector<std::string> addresses;
  for (int i = 0; i < 5; ++i) addresses.push_back(testing::unique_name("CountedBatch"));
  std::vector<MintAccountRow> rows;
  for (const auto& address : addresses) rows.push_back({address, 1, bytes, R"({"a":1})"});
  EXPECT_EQ(testing::run(io_, upsert_mint_account_batch(*pool_, rows, true)).changed, 5u);
  EXPECT_EQ(testing::run(io_, upsert_mint_account_batch(*pool_, rows, true)).changed, 0u);
  EXPECT_EQ(testing::run(io_, upsert_mint_account_batch(*pool_, rows, false)).changed, 5u);
  // One row gets new bytes and another a new document, so 2 of the 5 count as changed, yet all 5
  // still have an outcome: an unchanged row is a success.
  rows[1].bytes = other;
  rows[3].deserialized_data = R"({"a":2})";
  const auto changed = testing::run(io_, upsert_mint_account_batch(*pool_, rows, true));
  EXPECT_EQ(changed.changed, 2u);
  EXPECT_EQ(changed.rows.size(), 5u);
  // A batch the server refuses is written row by row: the count is that of the rows.
  rows[0].program_derived_address = "Bad\xff";
  // Row 0 is refused for its address and row 2 has new bytes. Rows 1 and 3 were stored with their
  // changes by the previous call and row 4 never changed, so the count is 1.
  rows[2].bytes = other;
  const auto refused = testing::run(io_, upsert_mint_account_batch(*pool_, rows, true));
  EXPECT_FALSE(refused.rows[0].has_value());
  EXPECT_EQ(refused.changed, 1u);
}

// Behind a pooler that opens a transaction on every fresh session, a statement's answer leaves the
// session inside it: the rows count as written (and as changed) only once committed, so the table
// holds them while the pool still holds its sessions and after it has closed them. A COMMIT cut
// with its connection sends its rows again on a fresh connection, or, without a retry budget,
// fails them: nothing counts as written that the table does not hold.
TEST_F(UpsertMintAccountTest, RowsLeftInsideATransactionCountOnlyOnceCommitted) {
  const auto database = testing::unique_name("ds_open_tx");
  admin_->create_database(database);
  const auto direct = TestUrl::parse(url_).with_database(database);
  AdminConnection db(direct.str());
  // The proxy forwards to the real server's port, while db connects to that server directly and so
  // sees only what has been committed.
  testing::TransactionProxy proxy(static_cast<std::uint16_t>(std::stoi(direct.port)));
  auto through = direct;
  through.port = std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::size_t batch_size;  // 0: one statement per row
    int commits_cut;
    std::chrono::milliseconds budget;
    // The number of rows expected to fail. Without a retry budget a cut COMMIT costs the write
    // that needed it: three cuts fail three single rows, but one cut fails a whole batch of 10.
    std::size_t failed;
    bool first_fill = false;  // batches go by COPY first
    bool pipelined = false;   // per row, all rows at once, several to a connection (RowPipeline)
  };
  const Case cases[] = {
      {"per row", 0, 0, std::chrono::seconds(60), 0},
      {"batches", 10, 0, std::chrono::seconds(60), 0},
      {"per row, commits cut", 0, 3, std::chrono::seconds(60), 0},
      {"batches, commits cut", 10, 2, std::chrono::seconds(60), 0},
      {"per row, commits cut, no retries", 0, 3, std::chrono::milliseconds(0), 3},
      {"batches, a commit cut, no retries", 10, 1, std::chrono::milliseconds(0), 10},
      {"batches by COPY", 10, 0, std::chrono::seconds(60), 0, true},
      {"batches by COPY, a commit cut", 10, 1, std::chrono::seconds(60), 0, true},
      {"pipelined", 0, 0, std::chrono::seconds(60), 0, false, true},
      {"pipelined, commits cut", 0, 3, std::chrono::seconds(60), 0, false, true},
      {"pipelined, commits cut, no retries", 0, 2, std::chrono::milliseconds(0), 2, false, true},
  };
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("TRUNCATE mint_accounts");
    // The proxy's counters run on through all the cases, so each case is judged by the difference.
    const int opened_before = proxy.transactions_opened();
    const int cut_before = proxy.commits_cut();
    RetryPolicy retry;
    retry.budget = c.budget;
    // Short pauses keep the cases that reconnect quick.
    retry.first_pause = std::chrono::milliseconds(10);
    auto pool = create_pg_pool(io_.get_executor(), through.with("sslmode", "disable").str(), retry).value();
    std::vector<std::string> addresses;
    for (int i = 0; i < 40; ++i) addresses.push_back(testing::unique_name("InTx"));
    std::vector<MintAccountRow> rows;
    for (const auto& address : addresses) rows.push_back({address, 1, bytes, R"({"a":1})"});

    proxy.cut_commits(c.commits_cut);
    std::size_t written = 0;
    std::size_t failed = 0;
    std::uint64_t changed = 0;
    if (c.pipelined) {
      auto pipeline = RowPipeline::create(pool, true, 8);
      // Starts every row as failed. The completion handler ignores exceptions, so a write that
      // throws leaves this value and is counted as a failure.
      std::vector<Result<std::uint64_t>> outcomes(rows.size(), fail("not written"));
      auto all = [&]() -> boost::asio::awaitable<bool> {
        std::size_t running = rows.size();
        // Serves as a signal, not a clock: it never expires, and the last write to finish cancels
        // it. The wait below sits in a loop on running because a cancel reaches only waits already
        // pending, and takes its error as a value because the cancel arrives as one.
        boost::asio::steady_timer done(io_, boost::asio::steady_timer::time_point::max());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          boost::asio::co_spawn(
              io_, [&, i]() -> boost::asio::awaitable<void> { outcomes[i] = co_await pipeline->write(rows[i]); },
              [&](std::exception_ptr) {
                if (--running == 0) done.cancel();
              });
        }
        while (running > 0) co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return true;
      };
      (void)testing::run(io_, all());
      // Each outcome adds to exactly one of written and failed, which the sum checked below relies
      // on.
      for (const auto& outcome : outcomes) outcome ? (++written, changed += *outcome) : ++failed;
    } else if (c.batch_size == 0) {
      for (const auto& row : rows) {
        auto outcome = testing::run(io_, upsert_mint_account_row(*pool, row, true));
        outcome ? (++written, changed += *outcome) : ++failed;
      }
    } else {
      // One FirstFill serves all batches of the case, so what one batch does to it carries over to
      // the next. It is passed in every batch case but begun only for those that copy.
      FirstFill first_fill;
      if (c.first_fill) first_fill.begin();
      // The 40 rows go as four batches, starting at 0, 10, 20 and 30. The row count must stay a
      // multiple of the batch size, since subspan may not reach past the end.
      for (std::size_t at = 0; at < rows.size(); at += c.batch_size) {
        const auto batch = std::span<const MintAccountRow>(rows).subspan(at, c.batch_size);
        const auto outcome = testing::run(io_, upsert_mint_account_batch(*pool, batch, true, &first_fill));
        for (const auto& row : outcome.rows) row ? ++written : ++failed;
        changed += outcome.changed;
      }
      // The pool commits what the pooler opened when it opens a session, so the cut COMMITs end
      // openings, not copies: every COPY went through.
      if (c.first_fill) {
        EXPECT_TRUE(first_fill.active());
      }
    }
    EXPECT_GT(proxy.transactions_opened(), opened_before);
    // Every requested cut must have happened, or the case would pass without having tested one.
    EXPECT_EQ(proxy.commits_cut() - cut_before, c.commits_cut);
    proxy.cut_commits(0);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(written + failed, rows.size());
    // The table was emptied and the addresses are new, so each written row is an insert and counts
    // once, also when a cut COMMIT made it go twice.
    EXPECT_EQ(changed, written);
    // Rows still inside an open transaction are invisible to db, so this fails if a row was
    // reported written before its COMMIT. The second count, after the pool is gone, would drop if
    // closing a session rolled anything back.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mint_accounts"), std::to_string(written)) << "with the sessions open";
    pool.reset();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mint_accounts"), std::to_string(written)) << "with the sessions closed";
  }
  admin_->exec(fmt::format("DROP DATABASE {} WITH (FORCE)", database));
}

TEST_F(UpsertMintAccountTest, InvalidTextIsRefusedByTheServer) {
  // The address is sent as text in UTF8: bytes that are not UTF-8 are the server's to refuse.
  const std::string address = "Bad\xff\xfe";
  // The byte 0xff occurs in no valid UTF-8 text, so the server rejects the parameter itself,
  // before any row is touched.
  auto written = upsert(address, std::vector<std::uint8_t>{1}, {{"a", 1}}, 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed inserting mint account db");
  EXPECT_THAT(written.error().chain()[1], HasSubstr("invalid byte sequence for encoding \"UTF8\""));
  // A valid write right after the refusal shows that the pool still serves.
  ASSERT_TRUE(upsert(testing::unique_name("AfterBad"), std::vector<std::uint8_t>{1}, {{"a", 1}}, 0));
}

}  // namespace
}  // namespace ds::db
