// A paged walk always ends: a cursor that comes back after any number of pages, and a run of
// empty pages past the bound, each stop it at once with its own words; a long walk of distinct
// cursors and shorter empty runs goes through.
#include "backfill/pipeline/walk_guard.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds::backfill::pipeline {
namespace {
using ::testing::HasSubstr;

TEST(WalkGuardTest, EmptyPagesInARowAllowedForAPageSize) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 100'000}, {1, 100'000}, {7, 14'286}, {99, 1011}, {100, 1000}, {5000, 1000}, {10'000, 1000},
  };
  for (const auto& [page_size, most] : cases) EXPECT_EQ(most_empty_pages_in_a_row(page_size), most) << page_size;
}

// Cursors going round a cycle of 1, 2 or 3 after some pages stop the walk at the page that closes
// the cycle, whatever the pages brought.
TEST(WalkGuardTest, ACursorThatComesBackEndsTheWalk) {
  struct Case {
    const char* name;
    std::vector<std::string> cursors;  // the next cursor of each page, in order
    std::uint64_t accounts;            // each page brings
    std::size_t stops_at;              // 1-based page that fails
    std::string words;
  };
  const Case cases[] = {
      {"the cursor it was asked with",
       {"a", "b", "b"},
       5,
       3,
       "the node gave back the cursor it was asked with, so its pages would never end"},
      {"a cycle of 2",
       {"a", "b", "c", "b"},
       0,
       4,
       "page 4 led the walk back to the cursor page 2 had given, so its pages would go round for ever"},
      {"a cycle of 3 with accounts",
       {"a", "b", "c", "d", "b"},
       9,
       5,
       "page 5 led the walk back to the cursor page 2 had given, so its pages would go round for ever"},
      {"back to the first",
       {"a", "b", "a"},
       1,
       3,
       "page 3 led the walk back to the cursor page 1 had given, so its pages would go round for ever"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkGuard guard(most_empty_pages_in_a_row(1000));
    for (std::size_t page = 1; page <= c.cursors.size(); ++page) {
      const auto followed = guard.follow(c.accounts, c.cursors[page - 1]);
      if (page < c.stops_at) {
        ASSERT_TRUE(followed.has_value()) << page << ": " << followed.error().message();
      } else {
        ASSERT_FALSE(followed.has_value()) << page;
        EXPECT_EQ(followed.error().message(), c.words);
      }
    }
  }
}

// Empty pages with new cursors end the walk at the bound; one page with an account starts the
// count again, and a walk of 200,000 distinct cursors (long runs of empty pages below the bound
// among them) goes through.
TEST(WalkGuardTest, EmptyPagesEndTheWalkAtTheBoundAndNoSooner) {
  WalkGuard endless(1000);
  for (std::uint64_t page = 1; page < 1000; ++page) {
    ASSERT_TRUE(endless.follow(0, fmt::format("cursor-{}", page)).has_value()) << page;
  }
  const auto stopped = endless.follow(0, "cursor-1000");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(),
            "1000 pages in a row brought no account (pages 1 to 1000), so the node's pages would never end");

  WalkGuard walk(1000);
  for (std::uint64_t page = 1; page <= 200'000; ++page) {
    const std::uint64_t accounts = page % 999 == 0 ? 1 : 0;
    const auto followed = walk.follow(accounts, fmt::format("{:016x}/{}", page * 0x9e3779b97f4a7c15ULL, page));
    ASSERT_TRUE(followed.has_value()) << page << ": " << followed.error().message();
  }
  EXPECT_EQ(walk.pages(), 200'000u);
  // Cursors that differ only past their first 8 bytes, or in length, are told apart.
  WalkGuard near(10);
  for (const auto* cursor : {"prefix-of-a-cursor-1", "prefix-of-a-cursor-2", "prefix-of", "prefix-o", ""}) {
    EXPECT_TRUE(near.follow(1, cursor).has_value()) << cursor;
  }
  EXPECT_THAT(near.follow(1, "prefix-of").error().message(), HasSubstr("the cursor page 3 had given"));
}

}  // namespace
}  // namespace ds::backfill::pipeline
