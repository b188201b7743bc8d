// The run report as a pure unit: its JSON form read back by a JSON parser, its Prometheus form by
// the format's own reader (Debian's python3-prometheus-client), and its file replaced atomically
// under real faults (a file size limit, a directory made read-only, a full file system).
#include "backfill/run_report.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "common/c_handle.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/prometheus_text.hpp"

namespace ds::backfill {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ds::testing::read_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// 2^53 is where doubles stop holding each integer exactly. 2^53 + 1 = 9007199254740993 becomes
// 9007199254740992 as a double, so a count that passes through one on its way out shows up as off
// by one.
constexpr std::uint64_t k2p53 = std::uint64_t{1} << 53;
// One more than the largest std::int64_t, so a count handled as a signed 64-bit number would come
// out negative.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 2027-01-03T17:06:40.123456789Z, which is 1798996000 s after the epoch.
std::chrono::system_clock::time_point sample_start() {
  using namespace std::chrono;
  // The nanoseconds end in 789 so that cutting and rounding differ: cut to microseconds the
  // fraction is .123456, rounded it would be .123457. The implicit conversion to
  // system_clock::time_point compiles only where that clock counts nanoseconds, as in libstdc++.
  return sys_days{year{2027} / January / 3} + 17h + 6min + 40s + 123456789ns;
}

// A failed run with each optional figure present. The counts agree with one another: 880 rows
// written + 20 failed = 900 mints, + 100 skipped = 1000 accounts, and 850 equal + 10 missing + 20
// differing = 880. The JSON and Prometheus tests spell these numbers out again in their expected
// lists, so a change here has to be made there too.
RunReport full_report() {
  RunReport report;
  report.exit_status = 1;
  // The line breaks put the escaping of the one-line JSON form to work, and "timed out" is the
  // text that the Prometheus test looks for to show that the cause is left out.
  report.cause = "Error: failed to fetch program accounts for vmx_token_2022\n\nCaused by:\n    timed out";
  report.started = sample_start();
  // 75.5 s after the start: 17:06:40.123456 becomes 17:07:55.623456. The phases below add up to
  // 72.887 s only, so a duration taken from their sum would be noticed.
  report.ended = sample_start() + 75500ms;
  report.phases = {{"check", 0.012}, {"fetch", 42.5}, {"write", 30.25}, {"prune", 0.125}};
  report.accounts_fetched = 1000;
  report.mints = 900;
  report.rows_written = 880;
  report.rows_failed = 20;
  report.accounts_skipped = 100;
  report.rows_changed = 300;
  report.rows_pruned = 7;
  report.prune_held = "recent_runs";
  report.rows_prune_held = 12;
  report.run_id = 42;
  report.verify = true;
  report.rows_equal = 850;
  report.rows_missing = 10;
  report.rows_differing = 20;
  report.rows_extra = 5;
  report.context_slot = 312345678;
  report.page_size = 5000;
  report.exact_slot = 312345690;
  report.bytes_received = 1234567;
  report.rows_per_second = rows_per_second(880, 30.25);
  report.database_outages = 2;
  report.node_retries = 3;
  // One cause with both optional fields and one with neither, so that a single report covers the
  // filled and the null form. Their rows, 15 + 5, make up rows_failed.
  report.failed_causes = {
      {"failed inserting mint account db: ERROR: cannot execute INSERT in a read-only transaction", "25006", 15,
       "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T"},
      {"failed processing account: no metadata", std::nullopt, 5, std::nullopt},
  };
  report.dry_run = false;
  report.command_version = "1.4.0";
  return report;
}

// full_report() with every count at `value`, and the names the count keys have in both forms.
RunReport report_with_every_count(std::uint64_t value) {
  // run_id, database_outages and node_retries keep the values of full_report(), and kCountKeys
  // leaves them out. The chains are split by whether bare_report() leaves the figure absent: an
  // assignment chain hands each field's value on to its left, and an optional does not convert to
  // a plain integer.
  auto report = full_report();
  report.accounts_fetched = report.mints = report.rows_written = report.rows_failed = report.accounts_skipped =
      report.bytes_received = value;
  report.rows_changed = report.rows_pruned = report.context_slot = report.page_size = report.exact_slot = value;
  report.rows_prune_held = report.rows_equal = report.rows_missing = report.rows_differing = report.rows_extra = value;
  return report;
}
// These have to be the names of just the fields that report_with_every_count() sets: a name too
// many would be compared with a value it never got, and a missing one would leave its figure
// unchecked. The field bytes_received goes by the name received_bytes; the others are called like
// their fields.
constexpr const char* kCountKeys[] = {
    "accounts_fetched", "mints",           "rows_written", "rows_changed",  "rows_failed",    "accounts_skipped",
    "rows_pruned",      "rows_prune_held", "rows_equal",   "rows_missing",  "rows_differing", "rows_extra",
    "context_slot",     "page_size",       "exact_slot",   "received_bytes"};

// A successful run without --skip-unchanged or --prune, against a node that sent no slot.
RunReport bare_report() {
  // Whatever is not assigned here keeps the default of RunReport, exit status included, so the
  // tests of absent figures also pin those defaults.
  RunReport report;
  report.started = sample_start();
  report.ended = sample_start() + 2s;
  report.dry_run = true;
  report.command_version = "1.4.0";
  return report;
}

// Parses without throwing. Text that is not JSON fails the test here with the parser's message;
// then, and also for valid JSON that is no object, the result is an empty object, on which the
// callers' at() throws and ends the test.
json::object parse_json(const std::string& text) {
  json::error_code ec;
  auto value = json::parse(text, ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << text;
  if (ec || !value.is_object()) return {};
  return value.as_object();
}

// Boost.JSON objects iterate in the order of insertion, so a comparison with this list checks the
// order of the keys in the text, not just their presence.
std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// --- JSON ---

TEST(RunReportJson, EveryFigureReadsBackUnderItsKey) {
  const auto report = full_report();
  const auto text = report_json(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The count together with the check of the last character means that the only line feed is the
  // final one; those within the cause have to be escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one compact line";
  const auto object = parse_json(text);
  // The list is exact in content and order, so a new key in the report needs its entry here at the
  // place where it is written.
  EXPECT_THAT(
      keys_of(object),
      ElementsAre("schema_version", "version", "exit_status", "cause", "dry_run", "verify", "run_id", "start_time",
                  "end_time", "phases", "accounts_fetched", "mints", "rows_written", "rows_changed", "rows_failed",
                  "accounts_skipped", "rows_pruned", "prune_held", "rows_prune_held", "rows_equal", "rows_missing",
                  "rows_differing", "rows_extra", "context_slot", "page_size", "exact_slot", "received_bytes",
                  "rows_per_second", "duration_seconds", "database_outages", "node_retries", "failed_causes"));
  // The parser stores an integer as int64 if it fits, which is why as_int64() works for these
  // small values. to_number(), used for the counts, converts from whichever kind was stored.
  EXPECT_EQ(object.at("schema_version").as_int64(), 1);
  EXPECT_EQ(object.at("version").as_string(), "1.4.0");
  EXPECT_EQ(object.at("exit_status").as_int64(), 1);
  EXPECT_EQ(object.at("cause").as_string(), *report.cause);
  EXPECT_EQ(object.at("dry_run").as_bool(), false);
  EXPECT_EQ(object.at("verify").as_bool(), true);
  EXPECT_EQ(object.at("run_id").to_number<std::int64_t>(), 42);
  EXPECT_EQ(object.at("start_time").as_string(), "2027-01-03T17:06:40.123456Z");
  EXPECT_EQ(object.at("end_time").as_string(), "2027-01-03T17:07:55.623456Z");
  const auto& phases = object.at("phases").as_object();
  EXPECT_THAT(keys_of(phases), ElementsAre("check", "fetch", "write", "prune"));
  // Compared for equality, not nearness: 0.012 has no exact binary form, so the digits written
  // must lead back to the same double. The other three durations are exact in binary.
  EXPECT_EQ(phases.at("check").to_number<double>(), 0.012);
  EXPECT_EQ(phases.at("fetch").to_number<double>(), 42.5);
  EXPECT_EQ(phases.at("write").to_number<double>(), 30.25);
  EXPECT_EQ(phases.at("prune").to_number<double>(), 0.125);
  EXPECT_EQ(object.at("accounts_fetched").to_number<std::uint64_t>(), 1000u);
  EXPECT_EQ(object.at("mints").to_number<std::uint64_t>(), 900u);
  EXPECT_EQ(object.at("rows_written").to_number<std::uint64_t>(), 880u);
  EXPECT_EQ(object.at("rows_changed").to_number<std::uint64_t>(), 300u);
  EXPECT_EQ(object.at("rows_failed").to_number<std::uint64_t>(), 20u);
  EXPECT_EQ(object.at("accounts_skipped").to_number<std::uint64_t>(), 100u);
  EXPECT_EQ(object.at("rows_pruned").to_number<std::uint64_t>(), 7u);
  EXPECT_EQ(object.at("prune_held").as_string(), "recent_runs");
  EXPECT_EQ(object.at("rows_prune_held").to_number<std::uint64_t>(), 12u);
  EXPECT_EQ(object.at("rows_equal").to_number<std::uint64_t>(), 850u);
  EXPECT_EQ(object.at("rows_missing").to_number<std::uint64_t>(), 10u);
  EXPECT_EQ(object.at("rows_differing").to_number<std::uint64_t>(), 20u);
  EXPECT_EQ(object.at("rows_extra").to_number<std::uint64_t>(), 5u);
  EXPECT_EQ(object.at("context_slot").to_number<std::uint64_t>(), 312345678u);
  EXPECT_EQ(object.at("page_size").to_number<std::uint64_t>(), 5000u);
  EXPECT_EQ(object.at("exact_slot").to_number<std::uint64_t>(), 312345690u);
  EXPECT_EQ(object.at("received_bytes").to_number<std::uint64_t>(), 1234567u);
  EXPECT_EQ(object.at("rows_per_second").to_number<double>(), 880 / 30.25);
  // End less start.
  EXPECT_EQ(object.at("duration_seconds").to_number<double>(), 75.5);
  EXPECT_EQ(object.at("database_outages").to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(object.at("node_retries").to_number<std::uint64_t>(), 3u);
  const auto& causes = object.at("failed_causes").as_array();
  // Fatal, because the lines below index both elements.
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_THAT(keys_of(causes[0].as_object()), ElementsAre("rows", "cause", "sqlstate", "first_address"));
  EXPECT_EQ(causes[0].at("rows").to_number<std::uint64_t>(), 15u);
  EXPECT_EQ(causes[0].at("cause").as_string(), report.failed_causes[0].cause);
  EXPECT_EQ(causes[0].at("sqlstate").as_string(), "25006");
  EXPECT_EQ(causes[0].at("first_address").as_string(), "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T");
  EXPECT_EQ(causes[1].at("rows").to_number<std::uint64_t>(), 5u);
  // at() throws for a key that is not there, so this asks for the key with a null value, not for
  // its absence.
  EXPECT_TRUE(causes[1].at("sqlstate").is_null());
  EXPECT_TRUE(causes[1].at("first_address").is_null());
}

// JSON keeps each key and gives null for a figure the run does not have, so a consumer can count
// on the same set of keys. A key left out would make at() throw here. The Prometheus form does the
// opposite and drops the sample.
TEST(RunReportJson, AbsentFiguresAreNull) {
  const auto object = parse_json(report_json(bare_report()));
  for (const char* key :
       {"cause", "run_id", "rows_changed", "rows_pruned", "prune_held", "rows_prune_held", "rows_equal", "rows_missing",
        "rows_differing", "rows_extra", "context_slot", "page_size", "exact_slot"}) {
    EXPECT_TRUE(object.at(key).is_null()) << key;
  }
  EXPECT_EQ(object.at("verify").as_bool(), false);
  // A run without phases gives an empty object, not null, so that consumers can iterate without a
  // special case.
  EXPECT_TRUE(object.at("phases").as_object().empty());
  EXPECT_EQ(object.at("dry_run").as_bool(), true);
  EXPECT_EQ(object.at("rows_per_second").to_number<double>(), 0);
}

TEST(RunReportJson, CauseTextComesBackExactly) {
  struct Case {
    std::string name, cause, read_back;
  };
  // In the text that is not UTF-8, each byte that belongs to no valid sequence becomes one U+FFFD:
  // \xed\xa0\x80 (a surrogate) gives three, \xf4\x90\x80\x80 (above U+10FFFF) four, \xc0\xaf (an
  // overlong form) two, and the lone lead byte \xc3 one. The case with other controls needs its s
  // suffix: without it the string would end at the embedded NUL. The long case puts a character
  // that needs an escape after 70000 that do not.
  const std::vector<Case> cases = {
      {"quotes and backslashes", R"(the server said "no" to C:\path\ and '\u0041')",
       R"(the server said "no" to C:\path\ and '\u0041')"},
      {"line breaks and tabs", "Error: a\r\n\nCaused by:\n\tb\n", "Error: a\r\n\nCaused by:\n\tb\n"},
      {"other controls", "nul \0 esc \x1b del \x7f bell \a"s, "nul \0 esc \x1b del \x7f bell \a"s},
      {"non-ASCII", "caf\u00e9 \u65e5\u672c \U0001F600 \u2028 end", "caf\u00e9 \u65e5\u672c \U0001F600 \u2028 end"},
      {"bytes that are not UTF-8", "a\xff b\xc3 c\xed\xa0\x80 d\xf4\x90\x80\x80 e\xc0\xaf",
       "a\ufffd b\ufffd c\ufffd\ufffd\ufffd d\ufffd\ufffd\ufffd\ufffd e\ufffd\ufffd"},
      {"a long report", std::string(70000, 'x') + "\"", std::string(70000, 'x') + "\""},
  };
  for (const auto& c : cases) {
    auto report = full_report();
    report.cause = c.cause;
    const auto text = report_json(report);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name;
    // Boost.JSON refuses strings that are not UTF-8, so a parse is also a check of that.
    const auto object = parse_json(text);
    // Checked first so that a failed parse is reported with the case's name instead of as an
    // exception from at().
    ASSERT_TRUE(object.contains("cause")) << c.name;
    EXPECT_EQ(object.at("cause").as_string(), c.read_back) << c.name;
  }
}

TEST(RunReportJson, TimesAreUtcToTheMicrosecond) {
  using namespace std::chrono;
  // The last case asks for rounding down to the second: 1 us before the epoch is second -1 plus
  // 999999 us, hence 23:59:59.999999 of the day before. Division towards zero would give second 0
  // and a negative fraction. 2028-02-29 covers a leap day.
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sample_start(), "2027-01-03T17:06:40.123456Z"},                                    // cut, not rounded
      {sys_days{year{2027} / January / 3} + 999999999ns, "2027-01-03T00:00:00.999999Z"},  // not the next second
      {sys_days{year{2028} / February / 29} + 23h + 59min + 59s, "2028-02-29T23:59:59.000000Z"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& [time, expected] : cases) {
    auto report = bare_report();
    report.started = time;
    report.ended = time;
    const auto object = parse_json(report_json(report));
    EXPECT_EQ(object.at("start_time").as_string(), expected);
    EXPECT_EQ(object.at("end_time").as_string(), expected);
  }
}

TEST(RunReportJson, LargeFiguresAreExactIntegers) {
  // Each value breaks another shortcut: 2^53 + 1 is changed by a double, 2^63 overflows a signed
  // 64-bit integer, and kMax is the largest count there is.
  for (const std::uint64_t value : {k2p53 + 1, k2p63, kMax}) {
    const auto report = report_with_every_count(value);
    const auto text = report_json(report);
    const auto object = parse_json(text);
    for (const char* key : kCountKeys) {
      // A number written with a point or an exponent would be parsed as a double and fail here.
      // 2^53 + 1 is stored as int64, the two larger values as uint64, so both kinds are accepted.
      ASSERT_TRUE(object.at(key).is_uint64() || object.at(key).is_int64()) << key << " in " << text;
      EXPECT_EQ(object.at(key).to_number<std::uint64_t>(), value) << key;
      // Looks at the digits themselves, so the result does not rest on the parser's conversion
      // alone.
      EXPECT_THAT(text, HasSubstr(fmt::format("\"{}\":{}", key, value)));
    }
  }
}

TEST(RunReportJson, FractionsReadBackAsTheSameDouble) {
  // 0.1 and 1.0 / 3 need many digits to lead back to the same double, 1e-7 and 1e21 are sizes at
  // which many formatters change to exponents, and 5e-324 is the smallest positive double.
  for (const double seconds : {0.0, 1e-7, 0.1, 1.0 / 3, 12345.678901234, 1e21, 5e-324}) {
    auto report = bare_report();
    report.phases = {{"fetch", seconds}};
    // The same value goes out once inside the phases and once as a top-level figure, so both
    // places are held to the same precision.
    report.rows_per_second = seconds;
    const auto object = parse_json(report_json(report));
    EXPECT_EQ(object.at("phases").as_object().at("fetch").to_number<double>(), seconds);
    EXPECT_EQ(object.at("rows_per_second").to_number<double>(), seconds);
  }
}

TEST(RunReportJson, NumbersThatAreNotFiniteAreNull) {
  auto report = bare_report();
  // JSON has no notation for NaN or infinity; written as such they would make the whole document
  // unreadable. The key stays and its value becomes null.
  report.phases = {{"fetch", std::numeric_limits<double>::quiet_NaN()}};
  report.rows_per_second = std::numeric_limits<double>::infinity();
  const auto object = parse_json(report_json(report));
  EXPECT_TRUE(object.at("phases").as_object().at("fetch").is_null());
  EXPECT_TRUE(object.at("rows_per_second").is_null());
}

TEST(RunReportJson, PhasesKeepTheirOrderAndARepeatedNameAddsUp) {
  auto report = bare_report();
  // The second "fetch" is added to the first and takes its place in the order: 2.5 + 1.25 = 3.75.
  // Writing the key twice would leave it to each JSON parser which of the two values to keep.
  report.phases = {{"fetch", 2.5}, {"check", 0.5}, {"fetch", 1.25}, {"write", 3}};
  const auto object = parse_json(report_json(report));
  const auto& phases = object.at("phases").as_object();
  EXPECT_THAT(keys_of(phases), ElementsAre("fetch", "check", "write"));
  EXPECT_EQ(phases.at("fetch").to_number<double>(), 3.75);
}

TEST(RunReport, RowsPerSecondIsZeroWithoutTime) {
  // A plain division would give infinity for 880 rows in 0 seconds and a negative rate for -1. NaN
  // has its own case because every ordering comparison with it is false, so a guard of the form
  // seconds <= 0 would let it through.
  EXPECT_EQ(rows_per_second(880, 30.25), 880 / 30.25);
  EXPECT_EQ(rows_per_second(0, 30.25), 0);
  EXPECT_EQ(rows_per_second(880, 0), 0);
  EXPECT_EQ(rows_per_second(880, -1), 0);
  EXPECT_EQ(rows_per_second(880, std::numeric_limits<double>::quiet_NaN()), 0);
}

// --- Prometheus ---

class TempDir {
 public:
  // mkdtemp() replaces the X's in the buffer it is given, so it needs a writable string of its
  // own, and the name is stored only afterwards. If it throws, the destructor does not run and
  // there is nothing to remove.
  TempDir() {
    std::string name = (fs::temp_directory_path() / "run-report-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  // Gives the owner's rights back before deleting, because a test may leave a directory read-only
  // and its entries could then not be unlinked without root. Errors go to ec and are dropped, as a
  // destructor must not throw.
  ~TempDir() {
    std::error_code ec;
    // Written out instead of a range-based for, whose increment reports errors by throwing. The
    // rights are added before increment() descends, since entering a directory needs them.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  // A copy would own the same directory, and the first of the two to go would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file is flushed and closed on return, so its content is there for the caller's next step.
// Short text goes out in one write, which the kernel requires for the id maps under /proc that are
// also written with this.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask can be read only by setting it, so a placeholder is set and the old value put back at
// once. It belongs to the whole process: a file created by another thread in between would get the
// placeholder.
mode_t current_umask() {
  const auto mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Sorted because a directory is listed in no particular order. Only "." and ".." are passed over,
// so a temporary file left behind is seen even if its name starts with a dot.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Sample = testing::PrometheusSample;
using Family = testing::PrometheusFamily;
using testing::samples_of;

std::vector<Family> read_families(const std::string& text) { return testing::read_prometheus(text); }

std::string prefixed(std::string_view name) { return fmt::format("backfill_mint_accounts_{}", name); }

// What the reader is lenient about: each family declared once with HELP and then TYPE gauge
// before its samples, and every line whole.
void expect_well_formed(const std::string& text) {
  // A fatal failure here returns from this helper only; the calling test goes on.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  std::string line;
  // help_of is the family last named by a HELP line, typed the one last confirmed by a TYPE line.
  // A TYPE without its HELP does not match help_of, and a sample between HELP and TYPE still meets
  // the previous family in typed, so both fail.
  std::string help_of, typed;
  std::vector<std::string> declared;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ")) {
      // 7 is the length of "# HELP ", and the name runs from there to the next space. With no help
      // text after it, find() gives npos and substr() takes the rest of the line.
      help_of = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_EQ(std::count(declared.begin(), declared.end(), help_of), 0) << "declared twice: " << line;
      declared.push_back(help_of);
    } else if (line.starts_with("# TYPE ")) {
      EXPECT_EQ(line, fmt::format("# TYPE {} gauge", help_of));
      typed = help_of;
    } else {
      // A name ends at "{" if labels follow and at a space otherwise. A line feed left unescaped
      // in a label value would cut its sample in two, and the second half fails here as a name
      // outside its family.
      const auto name = line.substr(0, line.find_first_of("{ "));
      EXPECT_EQ(name, typed) << "a sample outside its family: " << line;
      EXPECT_TRUE(name.starts_with("backfill_mint_accounts_")) << line;
    }
  }
}

TEST(RunReportPrometheus, TheFormatsReaderSeesEveryFigure) {
  const auto text = report_prometheus(full_report());
  expect_well_formed(text);
  EXPECT_THAT(text, Not(HasSubstr("timed out"))) << "the cause stays out of the .prom form";
  const auto families = read_families(text);
  for (const auto& family : families) {
    EXPECT_EQ(family.type, "gauge") << family.name;
    EXPECT_FALSE(family.help.empty()) << family.name;
  }
  // In the order of the text and complete, so an additional sample fails as well. What is not a
  // number in the report is turned into one: the version is a label on a constant 1, true and
  // false are 1 and 0, a reason in prune_held gives 1, and failed_causes is the number of distinct
  // causes (2), not of failed rows (20).
  const std::vector<Sample> expected = {
      {prefixed("build_info"), {{"version", "1.4.0"}}, 1},
      {prefixed("exit_status"), {}, 1},
      {prefixed("dry_run"), {}, 0},
      {prefixed("verify"), {}, 1},
      {prefixed("run_id"), {}, 42},
      {prefixed("start_time_seconds"), {}, 1798996000.123456},
      {prefixed("end_time_seconds"), {}, 1798996075.623456},
      {prefixed("duration_seconds"), {}, 75.5},
      {prefixed("phase_duration_seconds"), {{"phase", "check"}}, 0.012},
      {prefixed("phase_duration_seconds"), {{"phase", "fetch"}}, 42.5},
      {prefixed("phase_duration_seconds"), {{"phase", "write"}}, 30.25},
      {prefixed("phase_duration_seconds"), {{"phase", "prune"}}, 0.125},
      {prefixed("accounts_fetched"), {}, 1000},
      {prefixed("mints"), {}, 900},
      {prefixed("rows_written"), {}, 880},
      {prefixed("rows_changed"), {}, 300},
      {prefixed("rows_failed"), {}, 20},
      {prefixed("accounts_skipped"), {}, 100},
      {prefixed("rows_pruned"), {}, 7},
      {prefixed("prune_held"), {}, 1},
      {prefixed("rows_prune_held"), {}, 12},
      {prefixed("rows_equal"), {}, 850},
      {prefixed("rows_missing"), {}, 10},
      {prefixed("rows_differing"), {}, 20},
      {prefixed("rows_extra"), {}, 5},
      {prefixed("context_slot"), {}, 312345678},
      {prefixed("page_size"), {}, 5000},
      {prefixed("exact_slot"), {}, 312345690},
      {prefixed("received_bytes"), {}, 1234567},
      {prefixed("rows_per_second"), {}, 880 / 30.25},
      {prefixed("database_outages"), {}, 2},
      {prefixed("node_retries"), {}, 3},
      {prefixed("failed_causes"), {}, 2},
  };
  EXPECT_THAT(samples_of(families), ElementsAreArray(expected));
  // The times to the microsecond, as written (a double holds them only to about 0.2 us).
  EXPECT_THAT(text, HasSubstr("\nbackfill_mint_accounts_start_time_seconds 1798996000.123456\n"));
  // 1798996000.123456 + 75.5. The line feeds on both sides pin the whole line, so one digit more
  // or less does not match.
  EXPECT_THAT(text, HasSubstr("\nbackfill_mint_accounts_end_time_seconds 1798996075.623456\n"));
}

TEST(RunReportPrometheus, AbsentFiguresAreLeftOut) {
  const auto text = report_prometheus(bare_report());
  expect_well_formed(text);
  std::vector<std::string> names;
  for (const auto& family : read_families(text)) names.push_back(family.name);
  // Plain counts are present even at zero, while figures the run does not have lose their whole
  // family. phase_duration_seconds is missing too, as this report has no phases.
  EXPECT_THAT(names, ElementsAre(prefixed("build_info"), prefixed("exit_status"), prefixed("dry_run"),
                                 prefixed("verify"), prefixed("start_time_seconds"), prefixed("end_time_seconds"),
                                 prefixed("duration_seconds"), prefixed("accounts_fetched"), prefixed("mints"),
                                 prefixed("rows_written"), prefixed("rows_failed"), prefixed("accounts_skipped"),
                                 prefixed("received_bytes"), prefixed("rows_per_second"), prefixed("database_outages"),
                                 prefixed("node_retries"), prefixed("failed_causes")));
  EXPECT_THAT(text, Not(HasSubstr("NaN")));
}

// The report written as a run starts says it has not ended: no exit status, no end, no duration.
TEST(RunReportPrometheus, AReportOfARunUnderWayHasNoEnd) {
  auto report = bare_report();
  // These two fields are what tells a run under way from a finished one; the duration goes with
  // them, as it needs the end.
  report.exit_status.reset();
  report.ended.reset();
  const auto object = parse_json(report_json(report));
  for (const char* key : {"exit_status", "end_time", "duration_seconds"}) EXPECT_TRUE(object.at(key).is_null()) << key;
  EXPECT_EQ(object.at("start_time").as_string(), "2027-01-03T17:06:40.123456Z");
  const auto text = report_prometheus(report);
  expect_well_formed(text);
  // The trailing space makes this match a HELP or TYPE line as well as a sample, so the family
  // must not even be declared.
  EXPECT_THAT(text, Not(HasSubstr("backfill_mint_accounts_exit_status ")));
  EXPECT_THAT(text, Not(HasSubstr("backfill_mint_accounts_end_time_seconds ")));
  EXPECT_THAT(text, HasSubstr("\nbackfill_mint_accounts_start_time_seconds 1798996000.123456\n"));
}

TEST(RunReportPrometheus, NumbersThatAreNotFiniteAreLeftOut) {
  auto report = bare_report();
  // Only the NaN phase is dropped; its family stays because "check" still has a value.
  report.phases = {{"check", 0.5}, {"fetch", std::numeric_limits<double>::quiet_NaN()}};
  report.rows_per_second = -std::numeric_limits<double>::infinity();
  const auto text = report_prometheus(report);
  expect_well_formed(text);
  const auto samples = samples_of(read_families(text));
  EXPECT_THAT(samples, ::testing::Contains(Sample{prefixed("phase_duration_seconds"), {{"phase", "check"}}, 0.5}));
  for (const auto& sample : samples) {
    EXPECT_NE(sample.name, prefixed("rows_per_second"));
    EXPECT_NE(sample.labels, (std::map<std::string, std::string>{{"phase", "fetch"}}));
  }
}

TEST(RunReportPrometheus, LabelValuesComeBackExactly) {
  // The format escapes backslash, double quote and line feed in label values. "tab\tand\\n" ends
  // in a backslash and the letter n: unless the backslash is escaped, the reader would turn the
  // two into a line feed. The empty value must still come back as a label.
  const std::vector<std::string> values = {
      "plain", R"(back\slash "quoted")", "line\nfeed", "caf\u00e9 \u65e5\u672c \U0001F600", "tab\tand\\n", "",
  };
  for (const auto& value : values) {
    auto report = bare_report();
    report.command_version = value;
    report.phases = {{value, 1.5}};
    const auto text = report_prometheus(report);
    expect_well_formed(text);
    const auto samples = samples_of(read_families(text));
    EXPECT_THAT(samples, ::testing::Contains(Sample{prefixed("build_info"), {{"version", value}}, 1})) << value;
    EXPECT_THAT(samples, ::testing::Contains(Sample{prefixed("phase_duration_seconds"), {{"phase", value}}, 1.5}))
        << value;
  }
}

TEST(RunReportPrometheus, LargeFiguresAreExactIntegers) {
  for (const std::uint64_t value : {k2p53 + 1, k2p63, kMax}) {
    const auto report = report_with_every_count(value);
    const auto text = report_prometheus(report);
    for (const char* name : kCountKeys) {
      // The line feeds make this a whole-line match, so an exponent, a fraction or a missing digit
      // fails.
      EXPECT_THAT(text, HasSubstr(fmt::format("\n{} {}\n", prefixed(name), value)));
    }
    // The reader holds values as doubles: it takes each line and gets the nearest one.
    for (const auto& sample : samples_of(read_families(text))) {
      // One count is enough for the reader, since the exact digits of all of them were compared
      // above. For kMax the nearest double is 2^64, and for 2^53 + 1 it is 2^53.
      if (sample.name == prefixed("mints")) {
        EXPECT_EQ(sample.value, static_cast<double>(value));
      }
    }
  }
}

TEST(RunReportPrometheus, TimesBeforeTheEpochAreNegative) {
  auto report = bare_report();
  // The whole seconds are 0 here, so a sign taken from them alone would be lost and the result
  // would read 0.000001.
  report.started = std::chrono::system_clock::time_point{} - std::chrono::microseconds(1);
  // Sign and size are written apart: -1500001 us is -1.500001. Rounding down to the second, as the
  // calendar form in JSON needs, would give second -2 and the fraction .499999, which must not be
  // joined as -2.499999.
  report.ended = std::chrono::system_clock::time_point{} - std::chrono::microseconds(1500001);
  const auto text = report_prometheus(report);
  EXPECT_THAT(text, HasSubstr("\nbackfill_mint_accounts_start_time_seconds -0.000001\n"));
  EXPECT_THAT(text, HasSubstr("\nbackfill_mint_accounts_end_time_seconds -1.500001\n"));
  const auto samples = samples_of(read_families(text));
  EXPECT_THAT(samples, ::testing::Contains(Sample{prefixed("end_time_seconds"), {}, -1.500001}));
}

// --- The file ---

TEST(WriteReport, TheFileNameChoosesTheForm) {
  const auto report = full_report();
  // The test is whether the name ends in ".prom", case included: "report.prom.old" and
  // "report.PROM" get JSON. The bare name ".prom" shows that std::filesystem's extension() would
  // not do, since it is empty for a name with only a leading dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.prom", report_prometheus(report)},
      {"report.json", report_json(report)},
      {"report", report_json(report)},
      {"report.prom.old", report_json(report)},
      {"report.PROM", report_json(report)},
      {".prom", report_prometheus(report)},
  };
  TempDir dir;
  for (const auto& [name, expected] : cases) {
    const auto written = write_report(dir.path() / name, report);
    // error() may be read here because gtest evaluates the streamed message only when the
    // assertion fails.
    ASSERT_TRUE(written.has_value()) << written.error().report();
    EXPECT_EQ(read_file(dir.path() / name), expected) << name;
  }
}

TEST(WriteReport, ReplacesTheOldReportWithoutTouchingItsBytes) {
  TempDir dir;
  const auto path = dir.path() / "backfill.prom";
  auto old_report = full_report();
  ASSERT_TRUE(write_report(path, old_report).has_value());
  const auto old_text = read_file(path);
  // A reader that opened the old report keeps reading it whole while the new one is put in place.
  const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);

  auto new_report = bare_report();
  new_report.exit_status = 143;
  const auto written = write_report(path, new_report);
  ASSERT_TRUE(written.has_value()) << written.error().report();
  EXPECT_EQ(read_file(path), report_prometheus(new_report));
  // Opening the descriptor's entry under /proc reaches the old file itself, from its start,
  // although its name now leads to the new one. Had the write truncated the old file in place, the
  // new text would appear here.
  EXPECT_EQ(read_file(fs::path("/proc/self/fd") / std::to_string(reader.get())), old_text);
  // The temporary file used for the replacement is gone.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("backfill.prom"));
}

TEST(WriteReport, ANewReportsModeIs0644LessTheUmask) {
  TempDir dir;
  // 0644 & ~027 = 0640. The mask 0 shows that 0644 is the starting point and not 0666, since
  // nothing is taken away there and the file still gets 0644.
  for (const auto& [mask, mode] : std::vector<std::pair<mode_t, mode_t>>{{022, 0644}, {027, 0640}, {0, 0644}}) {
    const auto path = dir.path() / fmt::format("report-{:o}.json", mask);
    // The mask is process-wide, so it is put back before the first assertion that could leave the
    // test.
    const auto previous = ::umask(mask);
    const auto written = write_report(path, bare_report());
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error().report();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mask;
  }
}

TEST(WriteReport, ARelativePathIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  // Both results are kept and looked at only after the old working directory is back: a failed
  // assertion in between would leave later tests in a directory that TempDir has deleted.
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  const auto checked = check_report_path("report.json");
  const auto written = write_report("report.json", bare_report());
  fs::current_path(previous);
  ASSERT_TRUE(checked.has_value()) << checked.error().report();
  ASSERT_TRUE(written.has_value()) << written.error().report();
  EXPECT_EQ(read_file(dir.path() / "report.json"), report_json(bare_report()));
}

TEST(CheckReportPath, AcceptsAWritablePlaceAndLeavesNothingBehind) {
  TempDir dir;
  const auto checked_new = check_report_path(dir.path() / "new.prom");
  ASSERT_TRUE(checked_new.has_value()) << checked_new.error().report();
  // Whatever the check does to find out whether it can write here, it must undo.
  EXPECT_THAT(names_in(dir.path()), ElementsAre());

  // With a report already in place the check must neither truncate nor replace it, as the run may
  // still fail before it has a new one.
  write_file(dir.path() / "old.json", "old report\n");
  const auto checked_old = check_report_path(dir.path() / "old.json");
  ASSERT_TRUE(checked_old.has_value()) << checked_old.error().report();
  EXPECT_THAT(names_in(dir.path()), ElementsAre("old.json"));
  EXPECT_EQ(read_file(dir.path() / "old.json"), "old report\n");
}

// A path the report cannot go to is refused by the check and by the write alike, and what is
// there stays as it was.
TEST(CheckReportPath, RefusesWhatIsNotAPlaceForAReport) {
  TempDir dir;
  const auto& d = dir.path();
  fs::create_directory(d / "a directory");
  write_file(d / "a file", "not a directory\n");
  write_file(d / "target", "someone else's file\n");
  fs::create_symlink(d / "target", d / "a link");
  ASSERT_EQ(::mkfifo((d / "a pipe").c_str(), 0600), 0);
  const std::vector<std::string> before = names_in(d);

  struct Case {
    fs::path path;
    std::string cause;
  };
  // The link is refused although its target is an ordinary file: a rename would replace the link
  // and leave the target as it was. The pipe has to be recognised without opening it for writing,
  // which would block until a reader comes. A path that ends in "/" or ".." has no file name to
  // write to.
  const std::vector<Case> cases = {
      {d / "missing" / "report.json", fmt::format("{}: No such file or directory", (d / "missing").string())},
      {d / "a file" / "report.json", fmt::format("{} is not a directory", (d / "a file").string())},
      {d / "a directory", "it is a directory"},
      {d / "a directory" / "", "the path names a directory, not a file"},
      {d / "a directory" / "..", "the path names a directory, not a file"},
      {d / "a link", "it is a symbolic link; name the file it points to"},
      {d / "a pipe", "it is not a regular file"},
  };
  for (const auto& c : cases) {
    for (const bool write : {false, true}) {
      // The check returns a destination on success, which map() drops so that both arms of the
      // conditional have the same type.
      const auto result = write ? write_report(c.path, full_report()) : check_report_path(c.path).map([](auto&&) {});
      ASSERT_FALSE(result.has_value()) << c.path;
      // The chain runs from the outermost message to the root cause and has exactly these two
      // links, the same for the check and the write.
      EXPECT_THAT(result.error().chain(),
                  ElementsAre(fmt::format("cannot write the run report to {}", c.path.string()), c.cause))
          << (write ? "write " : "check ") << c.path;
    }
  }
  EXPECT_EQ(names_in(d), before);
  EXPECT_THAT(names_in(d / "a directory"), ElementsAre());
  EXPECT_EQ(read_file(d / "target"), "someone else's file\n");
  EXPECT_TRUE(fs::is_symlink(d / "a link"));
}

// In a directory with the sticky bit (/tmp) only a file's owner, and the directory's, may replace
// it: another user's file at the path could be a report planted for the run to leave in place
// (the rename would fail at the end) or to take as its own. The command refuses it at the check,
// root included, who may replace it but should not.
TEST(CheckReportPath, RefusesAnotherUsersFileInAStickyDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const auto sticky = dir.path() / "tmp";
  fs::create_directory(sticky);
  // Set with chmod() because the mode given by create_directory() is cut by the umask.
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  write_file(sticky / "planted.json", "{\"exit_status\":0}\n");
  ASSERT_EQ(::chown((sticky / "planted.json").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  write_file(sticky / "ours.json", "old\n");

  const auto planted = check_report_path(sticky / "planted.json");
  ASSERT_FALSE(planted.has_value());
  EXPECT_THAT(planted.error().chain(),
              ElementsAre(fmt::format("cannot write the run report to {}", (sticky / "planted.json").string()),
                          fmt::format("it belongs to another user (uid {}), in a directory where only a file's "
                                      "owner may replace it (the sticky bit); remove it or name another path",
                                      nobody->pw_uid)));
  EXPECT_EQ(read_file(sticky / "planted.json"), "{\"exit_status\":0}\n");
  // This user's own file, and any file in a directory without the sticky bit, may be replaced.
  EXPECT_TRUE(check_report_path(sticky / "ours.json").has_value());
  EXPECT_TRUE(check_report_path(sticky / "new.json").has_value());
  // Without the sticky bit, write permission on the directory is enough to replace a file, so the
  // same file is now accepted.
  ASSERT_EQ(::chmod(sticky.c_str(), 0777), 0);
  EXPECT_TRUE(check_report_path(sticky / "planted.json").has_value());
  // A file of the directory's owner is no one else's to plant there.
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chown(sticky.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_TRUE(check_report_path(sticky / "planted.json").has_value());
}

// The directory is resolved once, at the check: a directory swapped for a symbolic link while the
// run goes on does not take the report elsewhere.
TEST(WriteReport, ADirectorySwappedForALinkDoesNotRedirectTheReport) {
  TempDir dir;
  const auto reports = dir.path() / "reports";
  const auto elsewhere = dir.path() / "elsewhere";
  fs::create_directories(reports);
  fs::create_directories(elsewhere);
  write_file(elsewhere / "run.json", "a file the run must not touch\n");
  // The destination carries the directory as resolved now. Handing the path to write_report()
  // again below would resolve it anew and follow the link.
  const auto destination = check_report_path(reports / "run.json");
  ASSERT_TRUE(destination.has_value()) << destination.error().report();

  // The directory keeps its identity under the new name, while the old name becomes a link to
  // another place. The report must follow the directory, not the name.
  fs::rename(reports, dir.path() / "reports.moved");
  fs::create_directory_symlink(elsewhere, reports);
  const auto written = write_report(*destination, bare_report());
  ASSERT_TRUE(written.has_value()) << written.error().report();
  EXPECT_EQ(read_file(dir.path() / "reports.moved" / "run.json"), report_json(bare_report()));
  EXPECT_EQ(read_file(elsewhere / "run.json"), "a file the run must not touch\n");
  EXPECT_THAT(names_in(elsewhere), ElementsAre("run.json"));
}

// A report that replaces the one the check saw keeps its mode (and, for root, its owner and group):
// an operator who made it 0600, or gave it to the monitor's group, keeps it so. A file put there
// during the run is not the operator's, and a link or directory put there is left alone.
TEST(WriteReport, AReplacedReportKeepsTheOldFilesModeOwnerAndGroup) {
  TempDir dir;
  const auto path = dir.path() / "run.json";
  // lstat() describes a link itself instead of its target. The check is non-fatal because gtest's
  // ASSERT macros need a function that returns void, and this lambda returns a value.
  const auto stat_of = [](const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info;
  };
  // 0664 is the telling case: under a usual umask of 022 a file cannot be created with it, so the
  // old mode has to be set explicitly on the new file.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    write_file(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(write_report(path, bare_report()).has_value());
    EXPECT_EQ(stat_of(path).st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(read_file(path), report_json(bare_report()));
  }
  // Only root can give files away. Other users pass over this block and go on with the link case
  // below.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_TRUE(write_report(path, bare_report()).has_value());
    EXPECT_EQ(stat_of(path).st_uid, nobody->pw_uid);
    EXPECT_EQ(stat_of(path).st_gid, nobody->pw_gid);

    // Replaced by someone else's file after the check: the report is this process's own.
    const auto destination = check_report_path(path);
    ASSERT_TRUE(destination.has_value());
    // Removed first so that write_file() creates a new file; writing over the old one would keep
    // the very file the check saw.
    fs::remove(path);
    write_file(path, "someone else's\n");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_TRUE(write_report(*destination, bare_report()).has_value());
    EXPECT_EQ(stat_of(path).st_uid, ::geteuid());
    // Neither the 0666 of the file now in place nor the 0664 the check saw is taken over; the mode
    // is that of a new report, for example 0644 under a umask of 022.
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0644 & ~current_umask());
  }
  // The check sees an ordinary file and the link appears only afterwards, so the refusal has to
  // come from a second look at write time.
  const auto destination = check_report_path(path);
  ASSERT_TRUE(destination.has_value());
  fs::remove(path);
  write_file(dir.path() / "target", "not a report\n");
  fs::create_symlink(dir.path() / "target", path);
  const auto onto_link = write_report(*destination, bare_report());
  ASSERT_FALSE(onto_link.has_value());
  EXPECT_EQ(onto_link.error().chain().back(), "it is a symbolic link; name the file it points to");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(dir.path() / "target"), "not a report\n");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("run.json", "target"));
}

// What a forked child of this (single-threaded) test found, written back through a pipe.
std::string in_child(const std::function<std::string()>& body) {
  // The faults lower limits, change the user id or mount file systems, none of which could be
  // undone reliably in the test process; here they end with the child. The body returns text
  // because a gtest failure in the child would not reach the parent's result.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto text = body();
    std::string_view rest = text;
    // A write to a pipe may take less than it was given, so the rest is sent again. The child then
    // leaves through _exit(), which skips destructors and exit handlers; otherwise its copies of
    // the parent's objects, such as TempDir, could clean up twice.
    while (!rest.empty()) {
      const auto n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // read() returns 0 only once every write end is closed, which is why the parent has closed its
  // own before this loop.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waited for only after the pipe is drained: a child with more text than the pipe holds would
  // block in write() and never end.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed or was killed adds its raw wait status to the text, so the comparison
  // with the expected outcome fails and shows why.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += fmt::format(" (child ended with status {})", status);
  return text;
}

// Each fault strikes after the check passed and an old report was written; the write must then
// fail with the system's words, leave the old report whole and leave no other file.
TEST(WriteReport, AFailedWriteLeavesTheOldReportWholeAndNoTemporaryFile) {
  // The steps run in the child in this order: prepare, the old report, the check, strike, the new
  // report. An empty string from prepare means go on, one that starts with "skip: " passes over
  // the case, and any other text ends up as the outcome and fails the test.
  struct Fault {
    std::string name;
    std::string file;
    // Before the old report: a place of its own (returns what stops the case here, if anything).
    std::function<std::string(const fs::path&)> prepare;
    // After the check.
    std::function<void(const fs::path&)> strike;
    std::string words;
  };
  const auto nothing = [](const fs::path&) { return std::string(); };
  const std::vector<Fault> faults = {
      {"a file size limit", "report.prom", nothing,
       [](const fs::path&) {
         // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets write()
         // fail with EFBIG, which is the error under test.
         std::signal(SIGXFSZ, SIG_IGN);
         // 64 bytes is less than even the .prom form takes, from which the long cause is left out.
         // The limit applies to files and not to pipes, so the child can still send its result.
         const rlimit limit{64, 64};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large"},
      {"a directory made read-only", "report.json",
       [](const fs::path& dir) -> std::string {
         // Root passes over permissions: the child becomes nobody, who owns the directory.
         if (::geteuid() != 0) return {};
         // The order matters: chown(), setgroups() and setgid() need root, so setuid() comes last,
         // as it gives that up. As owner of the directory, nobody can still make it read-only in
         // the strike.
         const passwd* nobody = ::getpwnam("nobody");
         if (nobody == nullptr) return "skip: no user nobody";
         if (::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 || ::setgroups(0, nullptr) != 0 ||
             ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
           return "cannot become nobody";
         }
         return {};
       },
       [](const fs::path& dir) { ::chmod(dir.c_str(), 0555); }, "Permission denied"},
      {"a full file system", "report.json",
       [](const fs::path& dir) -> std::string {
         // In a mount namespace of its own the child's small file system is invisible to the
         // parent and disappears when the child ends.
         if (::unshare(CLONE_NEWNS) != 0) {
           // Without root: a user namespace of its own, in which this user keeps its ids.
           const auto uid = ::getuid();
           // Both ids are read before the user namespace is entered, because inside it they read
           // as the overflow id until the maps below are written.
           const auto gid = ::getgid();
           if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "skip: no mount namespace here";
           // The kernel lets an unprivileged process write gid_map only after setgroups has been
           // denied. Each map has one entry of length 1 that maps the id to itself, for example
           // "1000 1000 1".
           write_file("/proc/self/setgroups", "deny");
           write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid));
           write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
         }
         // Mounts are often shared between namespaces, so propagation is turned off first;
         // otherwise the tmpfs could also appear outside. It offers 16 KiB, enough for the old
         // report but not for the new one.
         if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0) {
           return "skip: no tmpfs mount here";
         }
         return {};
       },
       [](const fs::path& dir) {
         // Stays in the directory after it is closed, which keeps the file system full for the
         // write that follows and is why the expected listing includes it.
         const UniqueFd filler(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         const std::string block(4096, 'x');
         while (::write(filler.get(), block.data(), block.size()) > 0) {
         }
         // Once a whole block no longer fits, single bytes use up what may be left.
         while (::write(filler.get(), block.data(), 1) > 0) {
         }
       },
       "No space left on device"},
  };
  for (const auto& fault : faults) {
    // Created and removed by the parent, one for each fault, so that no case sees the traces of
    // another.
    TempDir dir;
    const auto path = dir.path() / fault.file;
    const auto outcome = in_child([&]() -> std::string {
      // Has to come before the old report: a tmpfs mounted later would hide a file already in the
      // directory, and the report has to belong to the user who goes on.
      if (auto stop = fault.prepare(dir.path()); !stop.empty()) return stop;
      const auto old_report = full_report();
      if (auto written = write_report(path, old_report); !written) return "old report: " + written.error().report();
      const auto old_text = read_file(path);
      if (auto checked = check_report_path(path); !checked) return "check: " + checked.error().report();
      fault.strike(dir.path());
      auto new_report = bare_report();
      new_report.cause = std::string(1 << 20, 'c');  // more than any of the faults lets through
      const auto written = write_report(path, new_report);
      std::vector<std::string> found;
      found.push_back(written ? "written" : fmt::format("{}", fmt::join(written.error().chain(), " / ")));
      // Compared in the child, since the file on the tmpfs cannot be seen from the parent.
      found.push_back(read_file(path) == old_text ? "old report whole" : "old report changed");
      found.push_back(fmt::format("files: {}", fmt::join(names_in(dir.path()), " ")));
      return fmt::format("{}", fmt::join(found, "; "));
    });
    // Printed instead of using GTEST_SKIP(), which would end the whole test and with it the
    // remaining faults.
    if (outcome.starts_with("skip: ")) {
      std::cout << "[ SKIPPED  ] " << fault.name << ": " << outcome << "\n";
      continue;
    }
    // names_in() sorts, so "filler" comes before the report's name.
    const auto expected_files = fault.name == "a full file system" ? "filler " + fault.file : fault.file;
    EXPECT_EQ(outcome, fmt::format("cannot write the run report to {} / {}; old report whole; files: {}", path.string(),
                                   fault.words, expected_files))
        << fault.name;
  }
}

}  // namespace
}  // namespace ds::backfill
