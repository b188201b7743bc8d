/*
 * Runs the .env search and loader against real files in a directory tree of each test's own, and
 * reads the outcome back from the process environment and standard error. The fixture clears the
 * DS_T_ names around each test; a test writes its files, calls the loader, then looks the names up
 * with env. Where a warning matters, a StderrCapture is opened before the call and its text taken
 * after it. Environment, working directory, effective user and descriptor 2 belong to the whole
 * process, so whatever a test changes has to be put back before the next step that relies on it.
 */
#include "backfill/dotenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ds::backfill {
namespace {
namespace fs = std::filesystem;
using ::testing::StartsWith;

// What this process writes to standard error while the capture is alive.
class StderrCapture {
 public:
  // saved_ is initialised before the body runs, so it still refers to the real standard error when
  // dup2 replaces descriptor 2.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    // Text already buffered belongs to the old target; flushed after dup2 it would land in the
    // capture.
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture before reading, so later writes go to the real standard error. A second call
  // returns the same text, since the file is read from its start each time.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    // An int keeps the byte 0xFF distinct from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  void restore() {
    // Both text() and the destructor come here; -1 marks the descriptor as already given back, so
    // it is not closed twice.
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still points at the file, so pending text is part of the capture.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// Runs the rest of its scope with effective user `uid` (the real and saved ones stay root).
class EffectiveUser {
 public:
  // Changes the effective user alone: setuid called as root would replace the saved one too, and
  // the destructor could not return to 0.
  explicit EffectiveUser(uid_t uid) {
    if (::seteuid(uid) != 0) throw std::runtime_error("seteuid");
  }
  ~EffectiveUser() { (void)::seteuid(0); }
  EffectiveUser(const EffectiveUser&) = delete;
  EffectiveUser& operator=(const EffectiveUser&) = delete;
};

class DotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart: process 4242 running EntrySyntax
    // uses dotenv-test-4242-EntrySyntax.
    root_ = fs::temp_directory_path() / ("dotenv-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    // A value inherited from the caller would win over the file's entry and change the results.
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    fs::remove_all(root_);
    for (const char* name : kNames) ::unsetenv(name);
  }
  // The mode is set whatever the umask, so that the file is one the loader trusts.
  static void write(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644)) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode changes.
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, mode);
  }
  static std::string env(const char* name) {
    // The marker tells an unset name from one set to an empty value.
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
  }

  // Any name a test loads has to be listed here, or its value leaks into later tests of the same
  // process.
  static constexpr const char* kNames[] = {"DS_T_ONE", "DS_T_TWO", "DS_T_THREE", "DS_T_FOUR", "DS_T_FIVE"};
  fs::path root_;
};

TEST_F(DotenvTest, FoundInAParentDirectory) {
  write(root_ / ".env", "DS_T_ONE=1\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / ".env");
  write(root_ / "a" / ".env", "DS_T_ONE=2\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / "a" / ".env");
}

TEST_F(DotenvTest, DirectoryNamedDotEnvIsNotAFile) {
  fs::create_directories(root_ / "a" / "b" / ".env");
  write(root_ / ".env", "DS_T_ONE=1\n");
  EXPECT_EQ(find_dotenv(root_ / "a" / "b"), root_ / ".env");
}

TEST_F(DotenvTest, EnvironmentWinsAndFirstEntryWins) {
  ::setenv("DS_T_ONE", "from-env", 1);
  write(root_ / ".env", "DS_T_ONE=from-file\nDS_T_TWO=first\nDS_T_TWO=second\n");
  load_dotenv_file(root_ / ".env");
  EXPECT_EQ(env("DS_T_ONE"), "from-env");
  EXPECT_EQ(env("DS_T_TWO"), "first");
}

TEST_F(DotenvTest, MalformedThirdLineKeepsTheFirstTwo) {
  // Reading stops at the bad line instead of stepping over it, so the valid DS_T_THREE entry after
  // it is not set.
  write(root_ / ".env", "DS_T_ONE=1\nDS_T_TWO=2\nthis is not an entry\nDS_T_THREE=3\n");
  load_dotenv_file(root_ / ".env");
  EXPECT_EQ(env("DS_T_ONE"), "1");
  EXPECT_EQ(env("DS_T_TWO"), "2");
  EXPECT_EQ(env("DS_T_THREE"), "<unset>");
}

TEST_F(DotenvTest, EntrySyntax) {
  // Unquoted, a value ends before " #"; single quotes keep $ and # as they are; double quotes turn
  // the two characters \n into a newline and \" into a quote. Blanks around = and the carriage
  // return are dropped, and only the first = splits the line, so sslmode=require stays in the
  // value.
  write(root_ / ".env",
        "# a comment\n"
        "\n"
        "export DS_T_ONE=plain value # trailing comment\n"
        "DS_T_TWO='single $quoted # kept'\n"
        "DS_T_THREE=\"double\\nline \\\"q\\\"\"\n"
        "DS_T_FOUR = spaced\r\n"
        "DS_T_FIVE=postgres://u:p@h:5432/db?sslmode=require\n");
  load_dotenv_file(root_ / ".env");
  EXPECT_EQ(env("DS_T_ONE"), "plain value");
  EXPECT_EQ(env("DS_T_TWO"), "single $quoted # kept");
  EXPECT_EQ(env("DS_T_THREE"), "double\nline \"q\"");
  EXPECT_EQ(env("DS_T_FOUR"), "spaced");
  EXPECT_EQ(env("DS_T_FIVE"), "postgres://u:p@h:5432/db?sslmode=require");
}

TEST_F(DotenvTest, LoadsFromTheWorkingDirectoryUpward) {
  write(root_ / "a" / ".env", "DS_T_ONE=up\n");
  const auto cwd = fs::current_path();
  // load_dotenv takes no path and starts from the working directory, which is put back before
  // TearDown removes this tree.
  fs::current_path(root_ / "a" / "b");
  load_dotenv();
  fs::current_path(cwd);
  EXPECT_EQ(env("DS_T_ONE"), "up");
}

TEST_F(DotenvTest, MissingOrUnreadableFileIsIgnored) {
  // One capture spans both calls, so the exact match below also shows that the missing file added
  // no text.
  StderrCapture err;
  EXPECT_EQ(load_dotenv_file(root_ / "nope"), 0u);
  fs::create_directories(root_ / "dir");
  EXPECT_EQ(load_dotenv_file(root_ / "dir"), 0u);
  // Nothing to say about a file that is not there; a directory in its place is named.
  EXPECT_EQ(err.text(),
            "Ignoring " + (root_ / "dir").string() +
                ": it is a directory; a .env file is read only when it is a regular file of at most 1 MiB\n");
}

TEST_F(DotenvTest, AFileOthersCanWriteIsSkippedWithOneWarning) {
  // A file is read exactly when mode & 0022 is zero: 0640 gives 0, while 0620 gives 020 and 0602
  // gives 002.
  const struct {
    unsigned mode;
    bool read;
  } cases[] = {
      {0600, true},  {0644, true},  {0444, true},  {0640, true},  {0604, true},
      {0664, false}, {0620, false}, {0646, false}, {0602, false}, {0666, false},
  };
  const auto file = root_ / ".env";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
    ::unsetenv("DS_T_ONE");
    // The text is the same in each case, so the mode alone decides, even if an ordinary user
    // cannot reopen the 0444 file and its old contents stay.
    write(file, "DS_T_ONE=from-file\n", fs::perms(c.mode));
    StderrCapture err;
    EXPECT_EQ(load_dotenv_file(file), c.read ? 1u : 0u);
    const auto warning = err.text();
    EXPECT_EQ(env("DS_T_ONE"), c.read ? "from-file" : "<unset>");
    if (c.read) {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_THAT(warning, StartsWith("Ignoring " + file.string() + ": it is writable by group or others (mode 0"));
      EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    }
  }
}

// Run as an ordinary user (65534) so that the user's own files, root's and a third user's differ.
TEST_F(DotenvTest, OnlyTheUsersOwnAndRootsFilesAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kUser = 65534;
  constexpr uid_t kOtherUser = 65533;
  // Owner and mode are judged separately: 0444 from uid 65533 is refused for its owner alone, and
  // the last row fails both tests and gets both reasons in one line.
  const struct {
    uid_t owner;
    unsigned mode;
    bool read;
    const char* reason;
  } cases[] = {
      {kUser, 0644, true, ""},
      {0, 0644, true, ""},
      {0, 0444, true, ""},
      {kOtherUser, 0644, false, ": it belongs to uid 65533;"},
      {kOtherUser, 0444, false, ": it belongs to uid 65533;"},
      {0, 0664, false, ": it is writable by group or others (mode 0664);"},
      {kUser, 0646, false, ": it is writable by group or others (mode 0646);"},
      {kOtherUser, 0666, false, ": it belongs to uid 65533 and it is writable by group or others (mode 0666);"},
  };
  const auto file = root_ / ".env";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owner " << c.owner << ", mode " << std::oct << c.mode);
    ::unsetenv("DS_T_ONE");
    write(file, "DS_T_ONE=from-file\n", fs::perms(c.mode));
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    StderrCapture err;
    {
      // Only the load runs as kUser; the inner block's end brings root back, which the next case's
      // write and chown need.
      EffectiveUser user(kUser);
      load_dotenv_file(file);
    }
    const auto warning = err.text();
    EXPECT_EQ(env("DS_T_ONE"), c.read ? "from-file" : "<unset>");
    if (c.read) {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_THAT(warning, StartsWith("Ignoring " + file.string() + c.reason));
      EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    }
  }
}

// The nearest entry named .env that is not a directory is the one that counts: when it is skipped,
// with one line on standard error, nothing farther up is read in its place (a file planted nearer
// cannot make the command read one farther up). Only what is read counts against the size limit.
TEST_F(DotenvTest, TheNearestEntryEndsTheSearch) {
  const auto nearest = root_ / "a" / ".env";
  const auto entry = [](const std::string& name) { return name + "=nearest\n"; };
  // `entry` padded with a comment line to `size` bytes.
  const auto padded = [&](std::size_t size) {
    std::string text = entry("DS_T_TWO");
    // The entry takes 17 bytes and # with the newline 2 more, so 1048576 bytes need 1048557 x's. A
    // size under 19 would wrap the unsigned subtraction.
    text += '#' + std::string(size - text.size() - 2, 'x') + '\n';
    return text;
  };
  // The FIFO has no writer and /dev/zero no end, so a loader that simply opened and read them
  // would hang the test rather than fail it.
  const struct {
    const char* name;
    // Deferred, because the entry must be made inside the tree that the loop rebuilds for its
    // case.
    std::function<void()> make;
    bool read;            // DS_T_TWO comes from the nearest entry
    const char* skipped;  // the line's reason, after "Ignoring <path>: "; "" when nothing is said
  } cases[] = {
      {"a file others can write", [&] { write(nearest, entry("DS_T_TWO"), fs::perms(0666)); }, false,
       "it is writable by group or others (mode 0666); a .env file is read only when it belongs"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(nearest.c_str(), 0600), 0); }, false,
       "it is a FIFO; a .env file is read only when it is a regular file of at most 1 MiB\n"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", nearest); }, false,
       "it is a character device; a .env file is read only when it is a regular file of at most 1 MiB\n"},
      {"a dangling link", [&] { fs::create_symlink(root_ / "nowhere", nearest); }, false,
       "it cannot be opened (No such file or directory); a .env file is read only when it is a regular file"},
      {"a file of 1 MiB and one byte", [&] { write(nearest, padded(kLargestDotenv + 1)); }, false,
       "it holds 1048577 bytes; a .env file is read only when it is a regular file of at most 1 MiB\n"},
      {"a sparse file of 1 GiB, never read",
       [&] {
         write(nearest, entry("DS_T_TWO"));
         // Growing the file leaves the valid entry at its top, so DS_T_TWO would be set if the
         // loader read it despite its size.
         fs::resize_file(nearest, std::uintmax_t{1} << 30);
       },
       false, "it holds 1073741824 bytes; a .env file is read only when it is a regular file of at most 1 MiB\n"},
      {"a file of 1 MiB", [&] { write(nearest, padded(kLargestDotenv)); }, true, ""},
      {"a link to a trusted file",
       [&] {
         write(root_ / "a" / "real.env", entry("DS_T_TWO"));
         fs::create_symlink(root_ / "a" / "real.env", nearest);
       },
       true, ""},
  };
  const auto cwd = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kNames) ::unsetenv(name);
    // mkfifo and create_symlink fail when the name exists, so the previous case's entry has to go
    // first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    write(root_ / ".env", entry("DS_T_ONE"));
    c.make();
    fs::current_path(root_ / "a" / "b");
    StderrCapture err;
    load_dotenv();
    const auto said = err.text();
    // Back out before the next case removes the directory the process stands in.
    fs::current_path(cwd);
    // DS_T_ONE is only in the farther root_/.env, so a value here would mean the search went past
    // the nearest entry.
    EXPECT_EQ(env("DS_T_ONE"), "<unset>");
    EXPECT_EQ(env("DS_T_TWO"), c.read ? "nearest" : "<unset>");
    if (*c.skipped == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_THAT(said, StartsWith("Ignoring " + nearest.string() + ": " + c.skipped));
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
}

}  // namespace
}  // namespace ds::backfill
