// The node double's expected rows against what the command leaves: a reply streamed past what the
// double keeps, the rows file loaded with COPY, and the two tables compared row by row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "command/command_fixture.hpp"
#include "node_double/expected_rows.hpp"
#include "node_double/node_double.hpp"

namespace ds::backfill {
namespace {
using tools::NodeDouble;
using tools::NodeDoubleConfig;

class ExpectedRowsTest : public testing::FreshDatabaseTest {
 protected:
  ExpectedRowsTest() : FreshDatabaseTest("expected") {}

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  // Rows in one table and not in the other, or that differ in any written column.
  std::string differences() const {
    return *db_->scalar(
        "SELECT count(*) FROM mint_accounts m FULL JOIN expected e USING (program_derived_address) "
        "WHERE m.program_derived_address IS NULL OR e.program_derived_address IS NULL "
        "OR (m.version, m.bytes, m.deserialized_data) IS DISTINCT FROM (e.version, e.bytes, e.deserialized_data)");
  }

  // The server reads the file itself, so it lives where the server's user can read it.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("expected_rows_" + std::to_string(::getpid()) + ".bin");
};

TEST_F(ExpectedRowsTest, TheCommandLeavesExactlyTheExpectedRows) {
  NodeDoubleConfig config;
  config.accounts.accounts = 400;
  config.accounts.non_mint_share = 0.2;
  config.accounts.malformed_share = 0.1;
  config.cache_bytes = 16 * 1024;  // most of the reply is generated as it is sent
  auto writer = tools::ExpectedRowsWriter::create(path_);
  ASSERT_TRUE(writer) << writer.error().report();
  tools::BodyOptions options;
  options.cache_bytes = config.cache_bytes;
  options.observer = [&](const tools::GeneratedAccount& account) { return writer->add(account); };
  auto body = tools::ProgramAccountsBody::build(config.accounts, config.encoding, config.form, config.slot, options);
  ASSERT_TRUE(body) << body.error().report();
  ASSERT_TRUE(writer->close());
  ASSERT_FALSE(body->complete());
  const auto mints = body->stats()->mints;
  EXPECT_EQ(writer->rows(), mints);
  config.prebuilt = std::make_shared<const tools::ProgramAccountsBody>(std::move(*body));
  db_->exec("CREATE TABLE expected (LIKE mint_accounts INCLUDING ALL)");
  db_->exec("COPY expected (program_derived_address, version, bytes, deserialized_data) FROM '" + path_.string() +
            "' (FORMAT binary)");
  ASSERT_EQ(db_->scalar("SELECT count(*) FROM expected"), std::to_string(mints));

  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    config.gzip = gzip;
    auto node = NodeDouble::start(config);
    ASSERT_TRUE(node) << node.error().report();
    db_->exec("TRUNCATE mint_accounts");
    const auto result = backfill((*node)->url(), {"--concurrency", "8"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(db_->scalar("SELECT count(*) FROM mint_accounts"), std::to_string(mints));
    EXPECT_EQ(differences(), "0");
  }

  // The comparison sees one changed byte.
  db_->exec(
      "UPDATE mint_accounts SET bytes = set_byte(bytes, 40, get_byte(bytes, 40) # 1) "
      "WHERE program_derived_address = (SELECT min(program_derived_address) FROM mint_accounts)");
  EXPECT_EQ(differences(), "1");
}

}  // namespace
}  // namespace ds::backfill
