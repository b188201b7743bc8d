/*
 * Pins the exact text of the status line and the closing summary by rendering fixed snapshots and
 * comparing strings. Elapsed time, width and colour are all passed in, so no test needs a clock or
 * a terminal. Two builders return a fresh snapshot on each call, and tests change single fields of
 * their own copy to reach a special case. The narrow widths fix the order in which parts are
 * dropped, so a change of wording or separators shifts these expectations too.
 */
#include "backfill/progress_line.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds::backfill {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Removes the colour sequences, which take no columns on a terminal, so that the length of the
// rest can be compared with the width.
std::string visible(const std::string& line) { return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The counts agree with each other: 40,000 written, 3 failed and 5,675 skipped make the 45,678
// processed. The expected rates and bars below are worked out from these numbers.
ProgressSnapshot writing() {
  ProgressSnapshot s;
  s.phase = Phase::Writing;
  s.seconds = 6.2;
  s.total = 110000;
  s.processed = 45678;
  s.inserted = 40000;
  s.failed = 3;
  s.skipped = 5675;
  return s;
}

// The phase keeps its default, which renders as fetching. In 2.5 s, 50 MiB gives 20.0 MiB/s and
// 45,678 accounts give 18,271 accounts/s.
ProgressSnapshot fetching() {
  ProgressSnapshot s;
  s.seconds = 2.5;
  s.bytes_received = 50 * 1024 * 1024;
  s.accounts_received = 45678;
  s.mints_found = 1234;
  return s;
}

TEST(ProgressLine, FitsTheWidthAndKeepsWhatMattersMost) {
  for (const bool color : {false, true}) {
    for (const int width : {40, 80, 200}) {
      for (const auto& snapshot : {writing(), fetching()}) {
        const auto line = visible(render_progress_line(snapshot, width, color));
        EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << line;
        EXPECT_THAT(line, Not(HasSubstr("\n")));
      }
      const auto line = visible(render_progress_line(writing(), width, color));
      EXPECT_THAT(line, HasSubstr("45,678/110,000 processed, ")) << width;
      EXPECT_THAT(line, HasSubstr("3 failed")) << width;
      // At 40 columns the written count has to go, because the three counts together take 50.
      if (width >= 80) {
        EXPECT_THAT(line, HasSubstr("processed, 40,000 written, ")) << width;
      }
      EXPECT_THAT(visible(render_progress_line(fetching(), width, color)),
                  StartsWith("Fetching 50.0 MiB 45,678 accounts"))
          << width;
    }
  }
  // The rate is that of written rows, 40,000 / 6.2 = 6,452, but the time left follows the
  // processed ones: 64,322 remaining at about 7,367 a second is 8.7 s, cut to 0:08. The bar is cut
  // down as well: 41.5 % of 40 cells is 16.6, shown as 16.
  const auto wide = render_progress_line(writing(), 200, false);
  EXPECT_EQ(wide,
            "[################------------------------] 45,678/110,000 processed, 40,000 written, 5,675 skipped, "
            "3 failed 6,452 rows/s 0:08 left");
  EXPECT_EQ(render_progress_line(fetching(), 200, false),
            "Fetching 50.0 MiB 45,678 accounts 1,234 mints 20.0 MiB/s 18,271 accounts/s 0:02");
  // Narrower: the bar shrinks, then the least useful parts go.
  EXPECT_EQ(render_progress_line(writing(), 100, false),
            "[#########---------------] 45,678/110,000 processed, 40,000 written, 3 failed 6,452 rows/s 0:08 left");
  // This text is exactly 60 columns long. At 40 the time left would bring the two remaining counts
  // from 34 to 44, so it is dropped.
  EXPECT_EQ(render_progress_line(writing(), 60, false), "45,678/110,000 processed, 40,000 written, 3 failed 0:08 left");
  EXPECT_EQ(render_progress_line(writing(), 40, false), "45,678/110,000 processed, 3 failed");
}

TEST(ProgressLine, ADryRunSaysWhatItWouldWrite) {
  auto dry = writing();
  dry.dry_run = true;
  for (const int width : {60, 200}) {
    // The longer wording must survive at 60 columns too, where the three counts alone take 59.
    const auto line = render_progress_line(dry, width, false);
    EXPECT_THAT(line, HasSubstr("40,000 would be written")) << width;
    EXPECT_THAT(line, Not(HasSubstr("40,000 written"))) << width;
    EXPECT_LE(line.size(), static_cast<std::size_t>(width));
  }
}

TEST(ProgressLine, ColoursOnlyWhenAskedAndMarksFailures) {
  EXPECT_THAT(render_progress_line(writing(), 200, false), Not(HasSubstr("\x1b[")));
  EXPECT_THAT(render_progress_line(fetching(), 200, false), Not(HasSubstr("\x1b[")));
  // The red code stands directly before the failed count, so the mark belongs to that count and
  // not to the whole line.
  EXPECT_THAT(render_progress_line(writing(), 200, true), HasSubstr("\x1b[31m3 failed"));
  auto clean = writing();
  clean.failed = 0;
  EXPECT_THAT(render_progress_line(clean, 200, true), Not(HasSubstr("\x1b[31m")));
}

TEST(ProgressLine, TimeLeftNeedsARate) {
  // With nothing processed in zero seconds there is no rate to divide by, so a placeholder takes
  // the place of a time.
  auto start = writing();
  start.processed = 0;
  start.inserted = 0;
  start.seconds = 0;
  EXPECT_THAT(render_progress_line(start, 200, false), HasSubstr("--:-- left"));
  auto done = writing();
  done.processed = done.total;
  EXPECT_THAT(render_progress_line(done, 200, false), HasSubstr("[########################################]"));
  EXPECT_THAT(render_progress_line(done, 200, false), HasSubstr("0:00 left"));
}

TEST(ProgressLine, CountsTheRowsLeftAsTheyWereAndShowsThePrune) {
  auto skipping = writing();
  skipping.unchanged = 12345;
  EXPECT_THAT(render_progress_line(skipping, 200, false),
              HasSubstr("45,678/110,000 processed, 40,000 written (12,345 unchanged), 5,675 skipped, 3 failed"));
  ProgressSnapshot pruning;
  pruning.phase = Phase::Pruning;
  pruning.seconds = 75;
  EXPECT_EQ(render_progress_line(pruning, 200, false), "Pruning the rows of mints the reply did not hold 1:15");
  // When space is short the prune line gives up its description and keeps the time.
  EXPECT_EQ(render_progress_line(pruning, 20, false), "Pruning 1:15");
  ProgressSnapshot verifying;
  verifying.phase = Phase::Verifying;
  verifying.seconds = 3;
  verifying.compared = 12000;
  verifying.mints_found = 950086;
  EXPECT_EQ(render_progress_line(verifying, 200, false), "Verifying 12,000/950,086 rows compared with the table 0:03");
  // Here the count outlives the time: the shortened text takes 38 columns, and " 0:03" would make
  // it 43.
  EXPECT_EQ(render_progress_line(verifying, 40, false), "Verifying 12,000/950,086 rows compared");
}

// The summary uses the status line's labels and separators.
TEST(SummaryLine, SaysWhatHappenedAndStandsOutWhenAccountsFailed) {
  // Skipped is whatever remains of the 20,000, so written plus failed must not exceed that or the
  // unsigned subtraction wraps.
  const auto summary = [](std::uint64_t written, std::uint64_t failed) {
    ProgressSnapshot s;
    s.seconds = 2.3;
    s.total = s.processed = 20000;
    s.inserted = written;
    s.failed = failed;
    s.skipped = 20000 - written - failed;
    return s;
  };
  EXPECT_EQ(render_summary_line(summary(16957, 0), false),
            "20,000 processed, 16,957 written, 3,043 skipped, 0 failed in 2.3 s (7,373 rows/s)");
  EXPECT_EQ(render_summary_line(summary(16957, 0), true),
            "20,000 processed, 16,957 written, 3,043 skipped, 0 failed in 2.3 s (7,373 rows/s)");
  // A failure turns the whole summary bold and red, with a reset at the end. The rate counts
  // written rows and is rounded: 16,955 / 2.3 gives 7,372.
  EXPECT_EQ(render_summary_line(summary(16955, 2), true),
            "\x1b[1m\x1b[31m20,000 processed, 16,955 written, 3,043 skipped, 2 failed in 2.3 s (7,372 rows/s)\x1b[0m");
  auto full = summary(16957, 0);
  full.unchanged = 16000;
  full.pruned = 12;
  EXPECT_EQ(render_summary_line(full, false),
            "20,000 processed, 16,957 written (16,000 unchanged), 3,043 skipped, 0 failed, 12 pruned in 2.3 s "
            "(7,373 rows/s)");
  // Narrow: the least useful parts go first.
  EXPECT_EQ(render_summary_line(full, false, 100),
            "20,000 processed, 16,957 written (16,000 unchanged), 3,043 skipped, 0 failed, 12 pruned in 2.3 s");
  // With the skipped count the line would need 96 columns even without the rate, so both are gone
  // at 90.
  EXPECT_EQ(render_summary_line(full, false, 90),
            "20,000 processed, 16,957 written (16,000 unchanged), 0 failed, 12 pruned in 2.3 s");
  EXPECT_EQ(render_summary_line(full, false, 61), "20,000 processed, 16,957 written (16,000 unchanged), 0 failed");
  // The visible text is 26 columns, but the string is 39 bytes with its colour codes, so the codes
  // must not count towards the width of 30.
  EXPECT_EQ(render_summary_line(summary(16955, 2), true, 30), "\x1b[1m\x1b[31m20,000 processed, 2 failed\x1b[0m");
  ProgressSnapshot none;
  none.seconds = 0.01;
  EXPECT_EQ(render_summary_line(none, false), "0 processed, 0 written, 0 skipped, 0 failed in 0.0 s (0 rows/s)");
}

TEST(Grouped, PutsACommaEveryThreeDigits) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  // The largest 64-bit value has 20 digits, which leaves a leading group of two.
  EXPECT_EQ(grouped(18446744073709551615u), "18,446,744,073,709,551,615");
}

}  // namespace
}  // namespace ds::backfill
