#include "backfill/dotenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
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
    root_ = fs::temp_directory_path() / ("dotenv-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    fs::remove_all(root_);
    for (const char* name : kNames) ::unsetenv(name);
  }
  // The mode is set whatever the umask, so that the file is one the loader trusts.
  static void write(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, mode);
  }
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
  }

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
  write(root_ / ".env", "DS_T_ONE=1\nDS_T_TWO=2\nthis is not an entry\nDS_T_THREE=3\n");
  load_dotenv_file(root_ / ".env");
  EXPECT_EQ(env("DS_T_ONE"), "1");
  EXPECT_EQ(env("DS_T_TWO"), "2");
  EXPECT_EQ(env("DS_T_THREE"), "<unset>");
}

TEST_F(DotenvTest, EntrySyntax) {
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
  fs::current_path(root_ / "a" / "b");
  load_dotenv();
  fs::current_path(cwd);
  EXPECT_EQ(env("DS_T_ONE"), "up");
}

TEST_F(DotenvTest, MissingOrUnreadableFileIsIgnored) {
  EXPECT_EQ(load_dotenv_file(root_ / "nope"), 0u);
  fs::create_directories(root_ / "dir");
  EXPECT_EQ(load_dotenv_file(root_ / "dir"), 0u);
}

TEST_F(DotenvTest, AFileOthersCanWriteIsSkippedWithOneWarning) {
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

// A skipped file ends the search: a file planted nearer cannot make the command read one farther up.
TEST_F(DotenvTest, AnUntrustedFileEndsTheSearch) {
  write(root_ / ".env", "DS_T_ONE=grandparent\n");
  write(root_ / "a" / ".env", "DS_T_TWO=planted\n", fs::perms(0666));
  const auto cwd = fs::current_path();
  fs::current_path(root_ / "a" / "b");
  StderrCapture err;
  load_dotenv();
  const auto warning = err.text();
  fs::current_path(cwd);
  EXPECT_EQ(env("DS_T_ONE"), "<unset>");
  EXPECT_EQ(env("DS_T_TWO"), "<unset>");
  EXPECT_THAT(warning, StartsWith("Ignoring " + (root_ / "a" / ".env").string() + ": "));
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
}

}  // namespace
}  // namespace ds::backfill
