#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "common/error.hpp"

namespace ds::log {

/// The environment variable holding the log filter.
inline constexpr const char* kFilterVariable = "DATA_SERVICE_LOG";

/// A parsed filter: comma-separated directives, each "level" or "target=level", where a level is
/// one of error, warn, info, debug, trace or off. The most specific matching target wins; a target
/// matches itself and every target below it ("a" matches "a::b"). Without any valid directive only
/// error-level events pass.
class LogFilter {
 public:
  static LogFilter parse(std::string_view directives);
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_level_ = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

struct LogSettings {
  LogFilter filter;
  bool color = true;
  /// Where lines go; standard output when null (where a reader that has gone ends the logging,
  /// not the process: SIGPIPE must be ignored).
  spdlog::sink_ptr sink;
};

/// Something else drawn on the terminal the log lines go to, such as a live status line: the
/// standard-output sink calls hide() before each line it writes, so that the line stays whole.
class TerminalOverlay {
 public:
  virtual ~TerminalOverlay() = default;
  virtual void hide() = 0;
};

/// Makes the standard-output sink hide `overlay` before each line (null: no overlay).
void set_terminal_overlay(std::shared_ptr<TerminalOverlay> overlay);

/// Reads the filter from DATA_SERVICE_LOG and the colour choice from NO_COLOR (colour unless it is
/// set and non-empty; whether stdout is a terminal does not matter).
LogSettings settings_from_environment();

/// Installs the process-wide logging. Fails when logging is already installed.
Result<void> install_logging(LogSettings settings);

/// Drops the installed logging so that tests can install their own. Not for production code.
void uninstall_logging_for_tests();

/// The logger of `target`, created on first use with the level the filter gives that target.
/// Before logging is installed this is a logger that drops everything.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace ds::log
