/*
 * Pins down the exact text of the backfill's progress line, its closing summary and its digit
 * grouping. Two builders supply fixed snapshots, one per phase, and the tests render them at
 * several widths, with and without colour, altering a copy where a case needs other numbers. The
 * expected strings depend on those numbers, so changing a builder means recomputing the strings.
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

// Strips colour sequences, which take no columns on a terminal, so that size() can be compared
// with the width.
std::string visible(const std::string& line) { return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""); }

// The outcomes add up: 40,000 inserted + 3 failed + 5,675 skipped = 45,678 processed.
ProgressSnapshot writing() {
  ProgressSnapshot s;
  s.phase = ProgressSnapshot::Phase::Writing;
  s.seconds = 6.2;
  s.total = 110000;
  s.processed = 45678;
  s.inserted = 40000;
  s.failed = 3;
  s.skipped = 5675;
  return s;
}

// Leaves phase at its default, which renders as the fetching line.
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
      EXPECT_THAT(line, HasSubstr("45,678/110,000")) << width;
      EXPECT_THAT(line, HasSubstr("inserted 40,000")) << width;
      EXPECT_THAT(line, HasSubstr("failed 3")) << width;
      EXPECT_THAT(visible(render_progress_line(fetching(), width, color)),
                  StartsWith("Fetching 50.0 MiB 45,678 accounts"))
          << width;
    }
  }
  // 45,678 of 110,000 is 41.5%, so 16 of 40 cells are filled (16.6 rounded down). The rate counts
  // inserted rows, 40,000 / 6.2 s = 6,452, but the time left uses processed ones: 64,322 remaining
  // at 7,367 per second is 8.7 s, cut to 0:08.
  const auto wide = render_progress_line(writing(), 200, false);
  EXPECT_EQ(wide,
            "[################------------------------] 45,678/110,000 inserted 40,000 failed 3 skipped 5,675 "
            "6,452 rows/s 0:08 left");
  // Here the last field is elapsed time, 2.5 s cut to 0:02, since no total is known to count down
  // from.
  EXPECT_EQ(render_progress_line(fetching(), 200, false),
            "Fetching 50.0 MiB 45,678 accounts 1,234 mints 20.0 MiB/s 18,271 accounts/s 0:02");
  // Narrower: the bar shrinks, then the least useful parts go.
  EXPECT_THAT(render_progress_line(writing(), 80, false), StartsWith("[######---------] 45,678/110,000"));
  // These parts take 39 columns, so not even a bar fits.
  EXPECT_EQ(render_progress_line(writing(), 40, false), "45,678/110,000 inserted 40,000 failed 3");
}

TEST(ProgressLine, ADryRunSaysWhatItWouldWrite) {
  auto dry = writing();
  dry.dry_run = true;
  for (const int width : {60, 200}) {
    const auto line = render_progress_line(dry, width, false);
    EXPECT_THAT(line, HasSubstr("would write 40,000")) << width;
    EXPECT_THAT(line, Not(HasSubstr("inserted"))) << width;
    EXPECT_LE(line.size(), static_cast<std::size_t>(width));
  }
}

TEST(ProgressLine, ColoursOnlyWhenAskedAndMarksFailures) {
  EXPECT_THAT(render_progress_line(writing(), 200, false), Not(HasSubstr("\x1b[")));
  EXPECT_THAT(render_progress_line(fetching(), 200, false), Not(HasSubstr("\x1b[")));
  EXPECT_THAT(render_progress_line(writing(), 200, true), HasSubstr("\x1b[31mfailed 3"));
  auto clean = writing();
  clean.failed = 0;
  EXPECT_THAT(render_progress_line(clean, 200, true), Not(HasSubstr("\x1b[31m")));
}

TEST(ProgressLine, TimeLeftNeedsARate) {
  auto start = writing();
  // With nothing processed in zero seconds there is no speed to divide by, so dashes replace the
  // time.
  start.processed = 0;
  start.inserted = 0;
  start.seconds = 0;
  EXPECT_THAT(render_progress_line(start, 200, false), HasSubstr("--:-- left"));
  auto done = writing();
  done.processed = done.total;
  EXPECT_THAT(render_progress_line(done, 200, false), HasSubstr("[########################################]"));
  EXPECT_THAT(render_progress_line(done, 200, false), HasSubstr("0:00 left"));
}

TEST(SummaryLine, SaysWhatHappenedAndStandsOutWhenAccountsFailed) {
  EXPECT_EQ(render_summary_line(20000, 16957, 0, 3043, 2.3, false),
            "16957 inserted, 0 failed, 3043 skipped of 20000 accounts in 2.3 s (7,373 rows/s)");
  // Colour alone changes nothing; only a failed account turns the whole line bold red.
  EXPECT_EQ(render_summary_line(20000, 16957, 0, 3043, 2.3, true),
            "16957 inserted, 0 failed, 3043 skipped of 20000 accounts in 2.3 s (7,373 rows/s)");
  EXPECT_EQ(render_summary_line(20000, 16955, 2, 3043, 2.3, true),
            "\x1b[1m\x1b[31m16955 inserted, 2 failed, 3043 skipped of 20000 accounts in 2.3 s (7,372 rows/s)\x1b[0m");
  // Zero rows must give a rate of 0, and 0.01 s rounds to 0.0.
  EXPECT_EQ(render_summary_line(0, 0, 0, 0, 0.01, false),
            "0 inserted, 0 failed, 0 skipped of 0 accounts in 0.0 s (0 rows/s)");
}

TEST(Grouped, PutsACommaEveryThreeDigits) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  // The largest 64-bit value, whose leading group has only two digits.
  EXPECT_EQ(grouped(18446744073709551615u), "18,446,744,073,709,551,615");
}

}  // namespace
}  // namespace ds::backfill
