// The exit status table against everything else that tells the statuses: README.md, the end of
// --help and the run report's description of its exit_status.
#include "backfill/exit_status.hpp"

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ds::backfill {
namespace {

std::string readme() {
  std::ifstream in(DS_README_PATH);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of the README's section `name` ("## name" or "### name"), up to the next heading.
std::string section(const std::string& text, std::string_view name) {
  const std::regex heading("\n##+ " + std::string(name) + "\n");
  std::smatch found;
  if (!std::regex_search(text, found, heading)) return {};
  const auto from = static_cast<std::size_t>(found.position(0) + found.length(0));
  return text.substr(from, text.find("\n#", from) - from);
}

bool names(const std::string& text, const std::string& pattern) { return std::regex_search(text, std::regex(pattern)); }

TEST(ExitStatusTable, EveryStatusIsDocumentedWhereTheTableSays) {
  const auto text = readme();
  const auto statuses = section(text, "Exit statuses");
  ASSERT_FALSE(statuses.empty()) << "README.md has no section \"Exit statuses\" (" << DS_README_PATH << ")";
  const auto report = section(text, "The run report");
  ASSERT_FALSE(report.empty());
  std::set<int> values;
  for (const auto& entry : kExitStatuses) {
    const auto value = std::to_string(exit_code(entry.status));
    EXPECT_TRUE(values.insert(exit_code(entry.status)).second) << value << " is in the table twice";
    // Its row in the README's table: "| 0 |", or "| 130, 143 |" for two that share a meaning.
    EXPECT_TRUE(names(statuses, "\n\\| ([0-9]+, )*" + value + "(, [0-9]+)* \\|")) << value;
    const auto where = section(text, entry.readme_section);
    ASSERT_FALSE(where.empty()) << value << ": README.md has no section \"" << entry.readme_section << "\"";
    if (entry.readme_section != "Exit statuses") {
      EXPECT_TRUE(names(where, "status [0-9, or]*\\b" + value + "\\b")) << value << " in " << entry.readme_section;
    }
    EXPECT_TRUE(names(std::string(kExitStatusHelp), "\\b" + value + "\\b")) << value << " in --help";
    EXPECT_EQ(names(std::string(kExitStatusMetricHelp), "\\b" + value + "\\b"), entry.reported) << value;
    EXPECT_EQ(names(report, "however it ends \\(status [0-9, or]*\\b" + value + "\\b"), entry.reported)
        << value << " in the report";
  }
  // And the README's table holds no status the table lacks.
  const std::regex row("\n\\| ([0-9][0-9, ]*) \\|");
  for (auto it = std::sregex_iterator(statuses.begin(), statuses.end(), row); it != std::sregex_iterator(); ++it) {
    std::istringstream numbers((*it)[1].str());
    for (std::string number; std::getline(numbers, number, ',');) {
      EXPECT_TRUE(values.count(std::stoi(number)) == 1) << number << " is in README.md, not in the table";
    }
  }
}

TEST(ExitStatusTable, ASignalEndsTheRunWithItsOwnStatus) {
  EXPECT_EQ(interrupted_by(SIGHUP), ExitStatus::HungUp);
  EXPECT_EQ(interrupted_by(SIGINT), ExitStatus::Interrupted);
  EXPECT_EQ(interrupted_by(SIGTERM), ExitStatus::Terminated);
}

}  // namespace
}  // namespace ds::backfill
