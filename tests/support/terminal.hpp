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

/// A signal sent to the child once what it wrote holds `seen`, as a person would press Ctrl-C
/// after seeing it.
struct SignalWhenSeen {
  int signal_number = 0;
  std::string seen;
};

/// Runs `argv[0]` with standard input, output and error on a new pseudo-terminal of `columns`
/// columns (its controlling terminal), with `env` set (value) or removed (nullopt) on top of the
/// test's own environment, and collects what it writes until it ends; `interrupt`, when given, is
/// sent once.
TerminalResult run_on_terminal(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env, int columns = 100,
                               const std::optional<SignalWhenSeen>& interrupt = std::nullopt);

}  // namespace ds::testing
