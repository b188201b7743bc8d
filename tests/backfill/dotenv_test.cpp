#include "backfill/dotenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ds::backfill {
namespace {
namespace fs = std::filesystem;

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
  void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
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

}  // namespace
}  // namespace ds::backfill
