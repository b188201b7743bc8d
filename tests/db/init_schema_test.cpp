// Creating the shipped tables against a real server.
#include "db/init_schema.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/pg_test_support.hpp"
#include "db/run_lease.hpp"
#include "db/upsert_mint_account.hpp"

namespace ds::db {
namespace {

namespace asio = boost::asio;
using testing::AdminConnection;
using ::testing::HasSubstr;
using testing::TestUrl;

class InitSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_url_ = testing::database_url();
    if (admin_url_.empty()) GTEST_SKIP() << "no test database (run through ctest)";
  }

  // A database with nothing in it, or with what `schema` makes; its URL.
  std::string database(const std::string& schema = "SELECT 1") {
    const auto name = testing::unique_name("schema");
    AdminConnection(admin_url_).create_database(name, schema);
    return TestUrl::parse(admin_url_).with_database(name).str();
  }

  // The columns, constraints and indexes of both tables, as the catalog describes them.
  static std::vector<std::vector<std::optional<std::string>>> shape(AdminConnection& db) {
    return db.rows(
        "SELECT table_name, column_name, data_type, is_nullable, column_default, is_identity FROM "
        "information_schema.columns WHERE table_schema = 'public' ORDER BY table_name, ordinal_position");
  }
  static std::vector<std::vector<std::optional<std::string>>> indexes(AdminConnection& db) {
    return db.rows("SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname");
  }

  asio::io_context io_;
  std::string admin_url_;
};

// An empty database gets both tables as the shipped files make them: the writes and the lease
// then work. A second time changes nothing and keeps the rows.
TEST_F(InitSchemaTest, CreatesBothShippedTablesInAnEmptyDatabase) {
  const auto url = database();
  auto pool = create_pg_pool(io_.get_executor(), url).value();
  const auto created = testing::run(io_, init_schema(*pool));
  ASSERT_TRUE(created.has_value()) << created.error().one_line();
  EXPECT_TRUE(created->mint_accounts);
  EXPECT_TRUE(created->runs);

  AdminConnection db(url);
  AdminConnection reference(database(testing::schema_with_runs()));
  EXPECT_EQ(shape(db), shape(reference));
  EXPECT_EQ(indexes(db), indexes(reference));
  ASSERT_TRUE(testing::run(io_, check_upsert_target(*pool, {.skip_unchanged = true, .batches = true})).has_value());
  ASSERT_TRUE(testing::run(io_, take_run_lease(*pool, RunStart{std::nullopt, "host", 1, "test"})).value().taken);

  db.exec("INSERT INTO mint_accounts (program_derived_address, version, bytes) VALUES ('Kept', 1, '\\x01')");
  const auto again = testing::run(io_, init_schema(*pool));
  ASSERT_TRUE(again.has_value()) << again.error().one_line();
  EXPECT_FALSE(again->mint_accounts);
  EXPECT_FALSE(again->runs);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM mint_accounts"), "1");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM backfill_mint_accounts_runs"), "1");
}

// Only the missing table is made; and runs that make the tables at the same moment all succeed,
// one of them making each.
TEST_F(InitSchemaTest, MakesWhatIsMissingAlsoWhenRunsStartTogether) {
  {
    const auto url = database(testing::shipped_schema("mint_accounts.sql"));
    auto pool = create_pg_pool(io_.get_executor(), url).value();
    const auto created = testing::run(io_, init_schema(*pool));
    ASSERT_TRUE(created.has_value()) << created.error().one_line();
    EXPECT_FALSE(created->mint_accounts);
    EXPECT_TRUE(created->runs);
  }
  const auto url = database();
  constexpr int kRuns = 6;
  std::vector<std::shared_ptr<PgPool>> pools;
  std::vector<std::optional<Result<CreatedTables>>> outcomes(kRuns);
  for (int i = 0; i < kRuns; ++i) pools.push_back(create_pg_pool(io_.get_executor(), url).value());
  for (std::size_t i = 0; i < kRuns; ++i) {
    asio::co_spawn(
        io_, [&, i]() -> asio::awaitable<void> { outcomes[i] = co_await init_schema(*pools[i]); }, asio::detached);
  }
  io_.restart();
  io_.run();
  int made_mint_accounts = 0;
  int made_runs = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome && *outcome) << (outcome ? (*outcome).error().one_line() : "not finished");
    made_mint_accounts += (*outcome)->mint_accounts ? 1 : 0;
    made_runs += (*outcome)->runs ? 1 : 0;
  }
  EXPECT_EQ(made_mint_accounts, 1);
  EXPECT_EQ(made_runs, 1);
}

// A role that may not create tables is told so in the server's words, and nothing is made.
TEST_F(InitSchemaTest, ARoleThatMayNotCreateTablesSaysWhy) {
  const auto url = database();
  AdminConnection db(url);
  const auto role = testing::unique_name("schema_user");
  db.exec(fmt::format("CREATE ROLE {} LOGIN PASSWORD 'user'", role));
  auto as_user = TestUrl::parse(url);
  as_user.user = role;
  as_user.password = "user";
  {
    auto pool = create_pg_pool(io_.get_executor(), as_user.str()).value();
    const auto created = testing::run(io_, init_schema(*pool));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), "cannot create the tables of backfill_mint_accounts");
    EXPECT_THAT(created.error().one_line(), HasSubstr("permission denied for schema public"));
  }
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  db.exec(fmt::format("DROP ROLE {}", role));
}

}  // namespace
}  // namespace ds::db
