#include "backfill/pipeline/failed_rows.hpp"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds::backfill {
namespace {

// A row the server refused: its words with a detail of its own, under the writer's context.
Error refused(const std::string& primary, const std::string& detail, const std::string& sqlstate) {
  return Error(fmt::format("ERROR: {} DETAIL: {}", primary, detail))
      .with_gist("ERROR: " + primary, sqlstate)
      .context("failed inserting mint account db");
}

TEST(FailedRows, RowsRefusedForOneReasonAreOneCauseWhateverTheirDetails) {
  FailedRows failed;
  failed.add(refused("duplicate key value violates unique constraint \"u\"", "Key (x)=(1) already exists.", "23505"),
             "AddrA");
  failed.add(Error("connection to server at \"db\", port 5432 failed: Connection refused")
                 .context("failed to get postgres client from pool"),
             "AddrB");
  for (int i = 2; i < 5; ++i) {
    failed.add(refused("duplicate key value violates unique constraint \"u\"",
                       fmt::format("Key (x)=({}) already exists.", i), "23505"),
               fmt::format("Addr{}", i));
  }
  // The same words with another SQLSTATE are another cause; a failure with no cause stands alone.
  failed.add(refused("duplicate key value violates unique constraint \"u\"", "Key (x)=(9) already exists.", "23P01"),
             "AddrC");
  failed.add(Error("the account's metadata does not read"), "");
  EXPECT_EQ(failed.rows(), 7u);
  const auto causes = failed.by_rows();
  ASSERT_EQ(causes.size(), 4u);
  EXPECT_EQ(FailedRows::describe(causes[0]),
            "4 rows: failed inserting mint account db: ERROR: duplicate key value violates unique constraint \"u\" "
            "(SQLSTATE 23505); the first: AddrA");
  // Of causes with as many rows, the one met first comes first.
  EXPECT_EQ(FailedRows::describe(causes[1]),
            "1 row: failed to get postgres client from pool: connection to server at \"db\", port 5432 failed: "
            "Connection refused; the first: AddrB");
  EXPECT_EQ(causes[2].sqlstate, "23P01");
  EXPECT_EQ(FailedRows::describe(causes[3]), "1 row: the account's metadata does not read");
}

// The causes kept are bounded, whatever the failures' words: the rest count together, and every
// failed row counts somewhere.
TEST(FailedRows, CausesPastTheBoundCountTogether) {
  FailedRows failed;
  const std::size_t distinct = FailedRows::kMostCauses + 10;
  for (std::size_t i = 0; i < distinct; ++i) {
    failed.add(Error(fmt::format("cause {}", i)), fmt::format("Addr{}", i));
    if (i == 0) failed.add(Error("cause 0"), "Later");
  }
  const auto causes = failed.by_rows();
  ASSERT_EQ(causes.size(), FailedRows::kMostCauses + 1);
  EXPECT_EQ(causes[0].words, std::string(FailedRows::kOtherCauses));
  EXPECT_EQ(causes[0].rows, 10u);
  EXPECT_EQ(causes[0].first_address, fmt::format("Addr{}", FailedRows::kMostCauses));
  EXPECT_EQ(causes[1].words, "cause 0");
  EXPECT_EQ(causes[1].rows, 2u);
  EXPECT_EQ(causes[1].first_address, "Addr0");
  std::uint64_t rows = 0;
  for (const auto& cause : causes) rows += cause.rows;
  EXPECT_EQ(rows, failed.rows());
  EXPECT_EQ(rows, distinct + 1);
}

}  // namespace
}  // namespace ds::backfill
