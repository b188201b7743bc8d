// The manual page against the command it describes: the options, the environment variables and
// the exit statuses that --help names each have their entry, and no entry names what --help does
// not; the page renders without a warning, as lintian renders it; the package's changelog is at
// the project's version.
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace ds::packaging {
namespace {
using ds::testing::ProcessOptions;
using ds::testing::run_process;
using ::testing::IsEmpty;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string help_text() {
  ProcessOptions options;
  options.env = {{"DATA_SERVICE_RPC_URL", std::nullopt}, {"DATA_SERVICE_DATABASE_URL", std::nullopt}};
  const auto result = run_process({DS_BACKFILL_BINARY, "--help"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// The text a man macro line shows: `.BI \-\-rpc\-url " RPC_URL"` reads "--rpc-url RPC_URL" (the
// font macros join their arguments), with roff's escapes for a hyphen and font changes undone.
std::string shown_text(const std::string& line) {
  std::string rest = line;
  if (!rest.empty() && rest[0] == '.') {
    const auto space = rest.find(' ');
    rest = space == std::string::npos ? "" : rest.substr(space + 1);
  }
  std::string text;
  bool quoted = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      continue;  // between two arguments
    } else if (c == '\\' && i + 1 < rest.size()) {
      const char next = rest[++i];
      if (next == '-') text += '-';
      if (next == 'f') ++i;  // \fB, \fI, \fR
      // \& and the like show nothing
    } else {
      text += c;
    }
  }
  return text;
}

// The tags (the lines after `.TP` or `.TQ`) of one section of the page, as shown.
std::vector<std::string> section_tags(const std::string& page, const std::string& section) {
  std::vector<std::string> tags;
  bool inside = false;
  bool tag_next = false;
  for (const auto& line : lines_of(page)) {
    if (line.starts_with(".SH ")) {
      std::string name = line.substr(4);
      std::erase(name, '"');
      inside = name == section;
      continue;
    }
    if (!inside) continue;
    if (line == ".TP" || line == ".TQ") {
      tag_next = true;
    } else if (tag_next) {
      tags.push_back(shown_text(line));
      tag_next = false;
    }
  }
  return tags;
}

// --help's option column, "--rpc-url RPC_URL" or "-h, --help", one per option.
std::vector<std::string> help_options(const std::string& help) {
  std::vector<std::string> options;
  bool inside = false;
  for (const auto& line : lines_of(help)) {
    if (line == "Options:") {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside) {
      const auto start = line.find_first_not_of(' ');
      std::string column = line.substr(start, line.find("  ", start) - start);
      std::erase_if(column, [](char c) { return c == '<' || c == '>'; });
      options.push_back(column);
    }
  }
  return options;
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
  return found;
}

std::string joined(const std::vector<std::string>& tags) {
  std::string text;
  for (const auto& tag : tags) text += tag + "\n";
  return text;
}

class ManPageTest : public ::testing::Test {
 protected:
  const std::string help_ = help_text();
  const std::string page_ = read_file(DS_MAN_PAGE);
};

TEST_F(ManPageTest, EveryOptionOfHelpHasOneEntryAndEveryEntryIsAnOption) {
  auto in_help = help_options(help_);
  ASSERT_GE(in_help.size(), 10U) << "the option column of --help was not found in:\n" << help_;
  auto in_page = section_tags(page_, "OPTIONS");
  std::sort(in_help.begin(), in_help.end());
  std::sort(in_page.begin(), in_page.end());
  // As lists, not sets: an option described twice is a fault too.
  EXPECT_EQ(in_page, in_help) << "the OPTIONS section of " << DS_MAN_PAGE
                              << " must have one entry per option of --help, with its value name";
}

TEST_F(ManPageTest, EveryEnvironmentVariableOfHelpIsDescribed) {
  const auto in_help = matches(help_, std::regex(R"(\[env: ([A-Z0-9_]+)\])"));
  ASSERT_FALSE(in_help.empty()) << help_;
  const auto tags = joined(section_tags(page_, "ENVIRONMENT"));
  const auto in_page = matches(tags, std::regex(R"(([A-Za-z0-9_]+))"));
  for (const auto& name : in_help) EXPECT_TRUE(in_page.contains(name)) << name << " has no ENVIRONMENT entry";
}

TEST_F(ManPageTest, ExitStatusesAreTheOnesHelpNames) {
  const auto paragraph = help_.substr(std::min(help_.find("Exit status:"), help_.size()));
  const auto in_help = matches(paragraph.substr(0, paragraph.find("\n\n")), std::regex(R"(\b(\d+)\b)"));
  ASSERT_TRUE(in_help.contains("0") && in_help.contains("2")) << "no exit statuses in --help:\n" << help_;
  const auto in_page = matches(joined(section_tags(page_, "EXIT STATUS")), std::regex(R"(\b(\d+)\b)"));
  EXPECT_EQ(in_page, in_help) << "the EXIT STATUS section against --help's \"Exit status:\" paragraph";
}

TEST_F(ManPageTest, RendersWithoutWarnings) {
  ASSERT_FALSE(std::string(DS_MAN).empty()) << "no man program (scripts/install-deps installs man-db)";
  ProcessOptions options;
  options.env = {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}};
  // What lintian runs for its manual page check.
  const auto result = run_process({DS_MAN, "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", DS_MAN_PAGE}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  EXPECT_THAT(result.out, ::testing::HasSubstr("backfill_mint_accounts"));
}

// The package takes its version from the project; its changelog's newest entry must be that
// version, or the package would ship a history that stops before it.
TEST(PackageChangelogTest, NewestEntryIsTheProjectVersion) {
  const auto lines = lines_of(read_file(DS_CHANGELOG));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().substr(0, lines.front().find(')') + 1),
            std::string("backfill-mint-accounts (") + DS_PROJECT_VERSION + ")")
      << "add an entry for " << DS_PROJECT_VERSION << " at the top of " << DS_CHANGELOG;
}

}  // namespace
}  // namespace ds::packaging
