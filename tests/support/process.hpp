#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ds::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  /// Variables set (value) or removed (nullopt) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  /// Working directory of the child; the test's own when empty.
  std::string cwd;
};

/// Runs `argv[0]` with `argv`, waits for it and collects its standard output and error.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace ds::testing
