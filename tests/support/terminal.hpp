#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ds::testing {

struct TerminalResult {
  int status = -1;  // exit status, or 128 + signal number
  /// Everything the child wrote to its terminal (standard output and error share it), as the
  /// terminal received it: the line discipline turns "\n" into "\r\n".
  std::string screen;
};

/// Runs `argv[0]` with standard input, output and error on a new pseudo-terminal of `columns`
/// columns (its controlling terminal), with `env` set (value) or removed (nullopt) on top of the
/// test's own environment, and collects what it writes until it ends.
TerminalResult run_on_terminal(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env, int columns = 100);

}  // namespace ds::testing
