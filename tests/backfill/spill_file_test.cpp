// The spill file as a pure unit: what is appended is read back in order, whatever the sizes.
#include "backfill/pipeline/spill_file.hpp"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds::backfill::pipeline {
namespace {
using ::testing::HasSubstr;

// Fills the key with seed, seed + 1 and so on, wrapping at 256, so key(1) is 1, 2, 3 up to 32.
// Byte 0 is the seed itself, which lets the reading side tell which row a key belongs to.
chain::Pubkey key(std::uint8_t seed) {
  chain::Pubkey::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return chain::Pubkey(bytes);
}

// Reads until the end or the first error. Each record adds exactly three strings to `keep`, so
// record r has its bytes at 3r, its document at 3r + 1 and its message at 3r + 2. In the returned
// records only the plain fields (kind, skipped, address, version) may still be used.
std::vector<SpillRecord> read_all(SpillReader& reader, std::vector<std::string>& keep) {
  std::vector<SpillRecord> records;
  for (;;) {
    auto record = reader.next();
    EXPECT_TRUE(record.has_value()) << record.error().report();
    // An outer result without a value is a read error; a value holding an empty optional is the
    // end of the file. Both stop the loop, but only the first fails the test.
    if (!record || !*record) break;
    // Views die with the next read: keep copies of what the checks look at.
    keep.emplace_back((*record)->bytes.begin(), (*record)->bytes.end());
    keep.emplace_back((*record)->document);
    keep.emplace_back((*record)->message);
    records.push_back(**record);
  }
  return records;
}

// Rows on both sides of the 1 MiB buffer (one of 3 MiB), runs of skipped accounts merged, and a
// failure between them, come back as they went in.
TEST(SpillFile, GivesBackWhatWasAppendedInOrder) {
  auto writer = SpillWriter::create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(writer.has_value()) << writer.error().report();
  // The fourth size stays 50 bytes under 1 MiB, which leaves little room for the record's other
  // fields; the fifth cannot fit in the buffer at all.
  const std::vector<std::size_t> sizes = {0, 1, 165, (std::size_t{1} << 20) - 50, std::size_t{3} << 20, 82};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Row i is preceded by i separate calls that must come back as one record with the count i.
    // Row 0 has none, so no "skipped 0" may appear.
    for (std::size_t s = 0; s < i; ++s) ASSERT_TRUE(writer->append_skipped());
    if (i == 2) {
      ASSERT_TRUE(writer->append_failure("failed to convert token metadata to json value"));
    }
    const std::vector<std::uint8_t> bytes(sizes[i], static_cast<std::uint8_t>(i));
    // The row at i = 3 gets version -2 to show that the sign survives.
    ASSERT_TRUE(writer->append_row(key(static_cast<std::uint8_t>(i)),
                                   i == 3 ? std::int16_t{-2} : static_cast<std::int16_t>(i), bytes,
                                   R"({"mint":")" + std::to_string(i) + "\"}"));
  }
  // No row follows this run, so finish() has to bring out the pending count for "skipped 7" to be
  // read.
  for (int s = 0; s < 7; ++s) ASSERT_TRUE(writer->append_skipped());
  auto reader = std::move(*writer).finish();
  ASSERT_TRUE(reader.has_value());
  std::vector<std::string> keep;
  const auto records = read_all(*reader, keep);
  std::vector<std::string> seen;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& record = records[r];
    switch (record.kind) {
      case SpillRecord::Kind::Skipped: seen.push_back("skipped " + std::to_string(record.skipped)); break;
      case SpillRecord::Kind::Failed: seen.push_back("failed " + keep[3 * r + 2]); break;
      case SpillRecord::Kind::Row: {
        // The index comes from the key's first byte because the version cannot give it: row 3
        // carries -2. The whole key is then compared, so damage to its other bytes shows too.
        const auto i = static_cast<std::size_t>(record.address.bytes()[0]);
        EXPECT_EQ(record.address, key(static_cast<std::uint8_t>(i)));
        EXPECT_EQ(keep[3 * r], std::string(sizes[i], static_cast<char>(i)));
        seen.push_back("row " + std::to_string(record.version) + " " + keep[3 * r + 1]);
        break;
      }
    }
  }
  // At i = 2 the calls are two skips, the failure, then the row, hence "skipped 2", "failed ...",
  // "row 2". In "failed failed" the first word is this test's prefix and the second begins the
  // message.
  EXPECT_THAT(seen,
              ::testing::ElementsAre("row 0 {\"mint\":\"0\"}", "skipped 1", "row 1 {\"mint\":\"1\"}", "skipped 2",
                                     "failed failed to convert token metadata to json value", "row 2 {\"mint\":\"2\"}",
                                     "skipped 3", "row -2 {\"mint\":\"3\"}", "skipped 4", "row 4 {\"mint\":\"4\"}",
                                     "skipped 5", "row 5 {\"mint\":\"5\"}", "skipped 7"));
  EXPECT_EQ(reader->bytes(), writer->bytes());
}

// A long run at the sizes of real accounts, past many buffers and past the part of the file that
// stays in the page cache (the writer then waits for the oldest pages and drops them, the reader
// drops what it has read): every record comes back, in order.
TEST(SpillFile, ALongRunComesBackWhole) {
  auto writer = SpillWriter::create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(writer.has_value()) << writer.error().report();
  constexpr std::uint32_t kAccounts = 100'000;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < kAccounts; ++i) {
    if (i % 13 == 0) {
      ASSERT_TRUE(writer->append_skipped());
    } else if (i % 101 == 0) {
      ASSERT_TRUE(writer->append_failure("failure " + std::to_string(i)));
    } else {
      bytes.assign(165 + i % 1400, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(writer->append_row(key(static_cast<std::uint8_t>(i)), static_cast<std::int16_t>(i % 3), bytes,
                                     "{\"n\":" + std::to_string(i) + "}"));
    }
  }
  const auto appended = writer->bytes();
  ASSERT_GT(appended, std::uint64_t{72} << 20);  // past what stays in the page cache
  auto reader = std::move(*writer).finish();
  ASSERT_TRUE(reader.has_value()) << reader.error().report();
  EXPECT_EQ(reader->bytes(), appended);
  std::uint32_t i = 0;
  std::size_t wrong = 0;
  for (;;) {
    auto record = reader->next();
    ASSERT_TRUE(record.has_value()) << record.error().report();
    if (!*record) break;
    const auto& r = **record;
    bool right = false;
    if (i % 13 == 0) {
      right = r.kind == SpillRecord::Kind::Skipped && r.skipped == 1;
    } else if (i % 101 == 0) {
      right = r.kind == SpillRecord::Kind::Failed && r.message == "failure " + std::to_string(i);
    } else {
      right = r.kind == SpillRecord::Kind::Row && r.address == key(static_cast<std::uint8_t>(i)) &&
              r.version == static_cast<std::int16_t>(i % 3) && r.bytes.size() == 165 + i % 1400 &&
              r.bytes.front() == static_cast<std::uint8_t>(i) && r.document == "{\"n\":" + std::to_string(i) + "}";
    }
    wrong += right ? 0 : 1;
    ++i;
  }
  EXPECT_EQ(i, kAccounts);
  EXPECT_EQ(wrong, 0u);
}

TEST(SpillFile, AnEmptyFileHasNoRecord) {
  auto writer = SpillWriter::create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(writer.has_value());
  auto reader = std::move(*writer).finish();
  ASSERT_TRUE(reader.has_value());
  // The end of the file is a success with an empty optional, not an error.
  auto record = reader->next();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->has_value());
}

// The file never has a name in its directory, so nothing is left behind however the process ends.
TEST(SpillFile, LeavesNoNameInItsDirectory) {
  // The process id keeps test processes running at the same time out of each other's directory,
  // where a foreign entry would break the emptiness check.
  const auto directory = std::filesystem::temp_directory_path() / ("spill-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  {
    auto writer = SpillWriter::create(directory);
    ASSERT_TRUE(writer.has_value());
    // At 4 MiB the row is larger than the 1 MiB buffer, and the directory is checked while the
    // writer is still open.
    ASSERT_TRUE(writer->append_row(key(1), 0, std::vector<std::uint8_t>(4 << 20, 7), "{}"));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
  }
  std::filesystem::remove_all(directory);
}

TEST(SpillFile, ADirectoryThatCannotHoldItIsNamedWithTheCause) {
  auto writer = SpillWriter::create("/nonexistent/spill");
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().report(),
            "Error: cannot create a spill file in /nonexistent/spill\n\nCaused by:\n    No such file or directory\n");
}

// A file size limit stands for a full disk: the write fails with the system's words, and every
// append after it fails the same way.
TEST(SpillFile, AWriteThatFailsNamesTheDirectoryAndTheCause) {
  // By default SIGXFSZ ends the process. Once ignored, a write past the limit returns an error
  // that the writer can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto writer = SpillWriter::create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(writer.has_value());
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  rlimit small = before;
  small.rlim_cur = rlim_t{2} << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<void> appended;
  // Up to 100 rows of 100,000 bytes make 10 MB against a limit of 2 MiB (2,097,152 bytes): 21 rows
  // already exceed it. The limit is restored before the assertions, since a failed ASSERT returns
  // at once and would leave it in force for later tests.
  for (int i = 0; i < 100 && appended; ++i) {
    appended = writer->append_row(key(1), 0, std::vector<std::uint8_t>(100'000, 1), "{}");
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_FALSE(appended.has_value());
  const auto expected = "Error: cannot write the spill file in " + std::filesystem::temp_directory_path().string() +
                        "\n\nCaused by:\n    File too large\n";
  EXPECT_EQ(appended.error().report(), expected);
  EXPECT_FALSE(writer->append_skipped().has_value());
  // finish() must also give the first error, not a reader over a file that was cut short.
  auto reader = std::move(*writer).finish();
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().report(), expected);
}

// What follows a mark goes on rewind, whether it is still in the buffer or already in the file,
// and pending skips come back as they were at the mark; the reader reads the file again from its
// start after a rewind of its own.
TEST(SpillFile, RewindDropsWhatCameAfterTheMark) {
  for (const std::size_t dropped_bytes : {std::size_t{100}, std::size_t{5} << 20}) {
    auto writer = SpillWriter::create(std::filesystem::temp_directory_path());
    ASSERT_TRUE(writer.has_value());
    const std::vector<std::uint8_t> small(10, 1);
    ASSERT_TRUE(writer->append_row(key(1), 1, small, "{}"));
    ASSERT_TRUE(writer->append_skipped());
    const auto mark = writer->mark();
    ASSERT_TRUE(writer->append_skipped());
    const std::vector<std::uint8_t> dropped(dropped_bytes, 9);
    ASSERT_TRUE(writer->append_row(key(9), 9, dropped, "{\"dropped\":1}"));
    ASSERT_TRUE(writer->append_skipped());
    ASSERT_TRUE(writer->rewind(mark));
    EXPECT_EQ(writer->mark().bytes, mark.bytes);
    ASSERT_TRUE(writer->append_row(key(2), 2, small, "{}"));
    auto reader = std::move(*writer).finish();
    ASSERT_TRUE(reader.has_value());
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> keep;
      const auto records = read_all(*reader, keep);
      ASSERT_EQ(records.size(), 3u) << dropped_bytes;
      EXPECT_EQ(records[0].address, key(1));
      EXPECT_EQ(records[1].kind, SpillRecord::Kind::Skipped);
      EXPECT_EQ(records[1].skipped, 1u);
      EXPECT_EQ(records[2].address, key(2));
      reader->rewind();
    }
  }
}

}  // namespace
}  // namespace ds::backfill::pipeline
