#pragma once
// What the tests that run the built command share: the environment it runs in, and a fixture with
// a database of the test's own on the test server. Targets that link ds_command_test_support get
// DS_BACKFILL_BINARY, the command's path (tests/command/CMakeLists.txt).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/pg_test_support.hpp"
#include "support/process.hpp"

namespace ds::backfill::testing {

/// The environment of a run: info log lines without colour, and no URL taken from the test's own
/// environment.
inline std::map<std::string, std::optional<std::string>> command_env() {
  return {{"DATA_SERVICE_LOG", "info"},
          {"NO_COLOR", "1"},
          {"DATA_SERVICE_RPC_URL", std::nullopt},
          {"DATA_SERVICE_DATABASE_URL", std::nullopt}};
}

/// A test with a database of its own on the test server, named from `prefix`; skipped when no
/// test server was started (outside ctest).
class FreshDatabaseTest : public ::testing::Test {
 protected:
  explicit FreshDatabaseTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    const auto admin_url = db::testing::database_url();
    if (admin_url.empty()) GTEST_SKIP() << "no test database (run through ctest)";
    const auto name = db::testing::unique_name(prefix_);
    db::testing::AdminConnection(admin_url).create_database(name);
    url_ = db::testing::TestUrl::parse(admin_url).with_database(name).str();
    db_ = std::make_unique<db::testing::AdminConnection>(url_);
  }

  /// The command against `rpc_url` and this test's database, with `extra` arguments appended and
  /// `env` over command_env().
  [[nodiscard]] ds::testing::ProcessResult backfill(
      const std::string& rpc_url, std::vector<std::string> extra = {},
      const std::map<std::string, std::optional<std::string>>& env = {}) const {
    std::vector<std::string> argv = {DS_BACKFILL_BINARY, "--rpc-url", rpc_url, "--database-url", url_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ds::testing::ProcessOptions options;
    options.env = command_env();
    for (const auto& [name, value] : env) options.env[name] = value;
    return ds::testing::run_process(argv, options);
  }

  std::string url_;
  std::unique_ptr<db::testing::AdminConnection> db_;

 private:
  std::string prefix_;
};

}  // namespace ds::backfill::testing
