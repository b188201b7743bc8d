#pragma once
// What the tests that run the built command share: the environment it runs in, and a fixture with
// a database of the test's own on the test server. Targets that link ds_command_test_support get
// DS_BACKFILL_BINARY, the command's path (tests/command/CMakeLists.txt).
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "db/pg_test_support.hpp"
#include "node_double/node_double.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace ds::backfill::testing {

/// The command under test.
inline const std::string kBinary = DS_BACKFILL_BINARY;

/// Variables set (value) or removed (nullopt) for a run, over the test's own environment.
using Environment = std::map<std::string, std::optional<std::string>>;

/// What the test's own environment could hand the command, all unset (the two URLs, the log
/// filter, NO_COLOR), with `extra` over it.
inline Environment settings_unset(const Environment& extra = {}) {
  Environment env = {{"DATA_SERVICE_RPC_URL", std::nullopt},
                     {"DATA_SERVICE_DATABASE_URL", std::nullopt},
                     {"DATA_SERVICE_LOG", std::nullopt},
                     {"NO_COLOR", std::nullopt}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

/// The environment of a run: log lines from `log_level` on without colour, and no URL taken from
/// the test's own environment.
inline Environment command_env(const std::string& log_level = "info") {
  return settings_unset({{"DATA_SERVICE_LOG", log_level}, {"NO_COLOR", "1"}});
}

/// A run's process options: command_env() and nothing else.
inline ds::testing::ProcessOptions command_options() {
  ds::testing::ProcessOptions options;
  options.env = command_env();
  return options;
}

/// The counts of the run's last line, "Backfill finished: N processed, N inserted, N failed";
/// zeros when the run did not print it.
struct Summary {
  std::uint64_t processed = 0;
  std::uint64_t inserted = 0;
  std::uint64_t failed = 0;
  bool operator==(const Summary&) const = default;
};

inline Summary summary_of(const ds::testing::ProcessResult& result) {
  Summary s;
  const auto at = result.out.find("Backfill finished: ");
  if (at != std::string::npos) {
    std::sscanf(result.out.c_str() + at,
                "Backfill finished: %" SCNu64 " processed, %" SCNu64 " inserted, %" SCNu64 " failed", &s.processed,
                &s.inserted, &s.failed);
  }
  return s;
}

/// The node double started with `config`; a failure to start fails the test (and gives null).
inline std::unique_ptr<tools::NodeDouble> start_node(tools::NodeDoubleConfig config) {
  auto node = tools::NodeDouble::start(std::move(config));
  EXPECT_TRUE(node.has_value()) << node.error().report();
  return node ? std::move(*node) : nullptr;
}

/// Waits, checking often, until `done` holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// A test with a database of its own on the test server, named from `prefix`; skipped when no
/// test server was started (outside ctest).
class FreshDatabaseTest : public ::testing::Test {
 protected:
  explicit FreshDatabaseTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    admin_url_ = db::testing::database_url();
    if (admin_url_.empty()) GTEST_SKIP() << "no test database (run through ctest)";
    const auto name = db::testing::unique_name(prefix_);
    db::testing::AdminConnection(admin_url_).create_database(name);
    url_ = db::testing::TestUrl::parse(admin_url_).with_database(name).str();
    db_ = std::make_unique<db::testing::AdminConnection>(url_);
  }

  /// The command against `rpc_url` and this test's database, with `extra` arguments appended and
  /// `env` over command_env().
  [[nodiscard]] ds::testing::ProcessResult backfill(
      const std::string& rpc_url, std::vector<std::string> extra = {},
      const std::map<std::string, std::optional<std::string>>& env = {}) const {
    std::vector<std::string> argv = {kBinary, "--rpc-url", rpc_url, "--database-url", url_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto options = command_options();
    for (const auto& [name, value] : env) options.env[name] = value;
    return ds::testing::run_process(argv, options);
  }

  /// The addresses of the rows the table holds.
  [[nodiscard]] std::set<std::string> stored() const {
    std::set<std::string> out;
    for (const auto& row : db_->rows("SELECT program_derived_address FROM mint_accounts")) out.insert(*row[0]);
    return out;
  }

  std::string admin_url_;  // the test server's own database
  std::string url_;        // this test's database on it
  std::unique_ptr<db::testing::AdminConnection> db_;

 private:
  std::string prefix_;
};

/// A FreshDatabaseTest with a directory for the runs' reports, removed after the test.
class ReportedRunTest : public FreshDatabaseTest {
 protected:
  using FreshDatabaseTest::FreshDatabaseTest;

  void SetUp() override {
    FreshDatabaseTest::SetUp();
    if (IsSkipped()) return;
    report_dir_ = ::testing::TempDir() + db::testing::unique_name("reports");
    std::filesystem::create_directories(report_dir_);
  }
  void TearDown() override {
    if (!report_dir_.empty()) std::filesystem::remove_all(report_dir_);
  }

  /// The JSON report `name` in the report directory; an empty file fails the test.
  [[nodiscard]] boost::json::object json_report(const std::string& name) const {
    const auto text = ds::testing::read_file(report_dir_ + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return boost::json::parse(text).as_object();
  }

  std::string report_dir_;
};

}  // namespace ds::backfill::testing
