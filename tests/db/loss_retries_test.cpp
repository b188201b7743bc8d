// How many times a row is sent again after its connection was lost: the pool's judgement of
// which losses were shared, with no server (noting a loss opens no connection).
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "db/pg_pool.hpp"

namespace ds::db {
namespace {

std::shared_ptr<PgPool> pool_without_server(boost::asio::io_context& io) {
  return create_pg_pool(io.get_executor(), "postgresql://nobody@127.0.0.1:1/none").value();
}

// Each step is one writer's lost send (or the server seen working), and whether that writer may
// send again. Four sends at most for a writer whose losses were its own, however close together:
// before the server is seen again, after it, or among other writers' successful statements.
TEST(LossRetriesTest, AWritersOwnLossesAreNeverSharedWithEachOther) {
  struct Step {
    int writer;  // -1: a statement ran (the server works)
    bool retry = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"lost four times before the server is seen again", {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"lost four times, the server seen in between", {{0, true}, {-1}, {0, true}, {-1}, {0, true}, {-1}, {0, false}}},
      {"lost again and again while another writer is lost once in the first outage",
       {{0, true}, {1, true}, {-1}, {0, true}, {0, true}, {0, true}, {0, false}}},
      {"restarts: every loss shared with another writer",
       {{0, true},
        {1, true},
        {-1},
        {0, true},
        {1, true},
        {-1},
        {0, true},
        {1, true},
        {-1},
        {0, true},
        {1, true},
        {-1},
        {0, true},
        {1, true}}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto pool = pool_without_server(io);
    std::vector<LossRetries> writers;
    writers.emplace_back(*pool);
    writers.emplace_back(*pool);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.writer < 0) {
        pool->note_working(pool->outages_noted());
        continue;
      }
      EXPECT_EQ(writers[static_cast<std::size_t>(step.writer)].retry_after_loss(), step.retry)
          << c.name << ", step " << i;
    }
  }
}

// A batch split after a loss: each part keeps the losses of the sends that held it, so the row
// that ends its session ends at most four, counting the batch's and its part's.
TEST(LossRetriesTest, PartsOfABatchKeepTheirRowsLosses) {
  boost::asio::io_context io;
  auto pool = pool_without_server(io);
  LossRetries retries(*pool);
  LossRetries::Losses batch;
  ASSERT_TRUE(retries.retry_after_loss(batch));
  LossRetries::Losses part = batch;
  LossRetries::Losses other_part = batch;
  ASSERT_TRUE(retries.retry_after_loss(part));
  EXPECT_EQ(retries.counted(part), 2);
  EXPECT_EQ(retries.counted(other_part), 1);
  LossRetries::Losses row = part;
  EXPECT_TRUE(retries.retry_after_loss(row));
  EXPECT_FALSE(retries.retry_after_loss(row));
  EXPECT_EQ(row.sends(), 4u);
  // A row whose sends were lost with other writers' has all its tries left.
  LossRetries other_writer(*pool);
  pool->note_working(pool->outages_noted());
  LossRetries::Losses shared;
  ASSERT_TRUE(retries.retry_after_loss(shared));
  ASSERT_TRUE(other_writer.retry_after_loss());
  EXPECT_EQ(retries.counted(shared), 1);
  pool->note_working(pool->outages_noted());
  ASSERT_TRUE(retries.retry_after_loss(shared));
  EXPECT_EQ(retries.counted(shared), 1);
}

}  // namespace
}  // namespace ds::db
