/*
 * Decides which log events pass and writes them as lines. One registry, guarded by its mutex,
 * holds the installed settings and the loggers made from them. A filter is parsed from directives,
 * installed together with a sink, and consulted once for each logger, when that logger is first
 * requested. From then on an event goes from the logger to the sink, which has LineFormatter build
 * the line and, when no other sink was supplied, writes it to standard output. Loggers requested
 * before installation stay silent, so install first.
 */
#include "common/logging.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "common/text.hpp"

namespace ds::log {
namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  // Level names in any case: INFO and Info are info.
  if (iequals(word, "error")) return spdlog::level::err;
  if (iequals(word, "warn")) return spdlog::level::warn;
  if (iequals(word, "info")) return spdlog::level::info;
  if (iequals(word, "debug")) return spdlog::level::debug;
  if (iequals(word, "trace")) return spdlog::level::trace;
  if (iequals(word, "off")) return spdlog::level::off;
  return std::nullopt;
}

// A longer target matches only where the pattern ends at a "::" boundary: "a" covers "a" and
// "a::b" but not "ab".
bool target_matches(std::string_view pattern, std::string_view target) {
  if (target.size() < pattern.size() || target.substr(0, pattern.size()) != pattern) return false;
  return target.size() == pattern.size() || target.substr(pattern.size()).starts_with("::");
}

// One line per event: "2024-01-31T12:00:00.000000Z  INFO target: message".
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool color) : color_(color) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    // The calendar part changes once a second, so it is rebuilt only then and just the
    // microseconds are formatted for each line. The cache has no lock of its own: it relies on the
    // sink formatting one line at a time, as StdoutSink does under base_sink's mutex.
    if (secs.count() != cached_second_) {
      const std::time_t t = static_cast<std::time_t>(secs.count());
      std::tm tm{};
      gmtime_r(&t, &tm);
      cached_prefix_ = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached_second_ = secs.count();
    }
    auto out = std::back_inserter(dest);
    if (color_) fmt::format_to(out, "\x1b[2m");
    fmt::format_to(out, "{}.{:06}Z", cached_prefix_, micros);
    if (color_) fmt::format_to(out, "\x1b[0m");
    dest.push_back(' ');
    if (color_) fmt::format_to(out, "{}", level_color(msg.level));
    // Padded on the left to five columns so that targets line up: "INFO" gets one extra space,
    // "ERROR" none.
    fmt::format_to(out, "{:>5}", level_name(msg.level));
    if (color_) fmt::format_to(out, "\x1b[0m");
    dest.push_back(' ');
    if (color_) fmt::format_to(out, "\x1b[2m");
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    if (color_) fmt::format_to(out, "\x1b[0m");
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  // The copy carries over the colour choice only and fills its own time cache on its first line.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(color_); }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARN";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "ERROR";
      case spdlog::level::off:
      case spdlog::level::n_levels: break;
    }
    return "";
  }
  static std::string_view level_color(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "\x1b[35m";
      case spdlog::level::debug: return "\x1b[34m";
      case spdlog::level::info: return "\x1b[32m";
      case spdlog::level::warn: return "\x1b[33m";
      case spdlog::level::err:
      case spdlog::level::critical: return "\x1b[31m";
      case spdlog::level::off:
      case spdlog::level::n_levels: break;
    }
    return "";
  }

  bool color_;
  std::int64_t cached_second_ = -1;
  std::string cached_prefix_;
};

// Lines to standard output, each with as few write(2) calls as it takes. Once a write fails with
// EPIPE the reader has gone for good (`| head`), and the sink writes nothing more: the run goes on
// without its log. Any other failure drops that line only.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static inline std::shared_ptr<TerminalOverlay> overlay_;  // read and set with atomic_load/store

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (reader_gone_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // Hidden after formatting and just before the first write. The local shared_ptr keeps the
    // overlay alive through hide() even if another thread replaces it meanwhile.
    if (auto overlay = std::atomic_load(&overlay_)) overlay->hide();
    const char* data = line.data();
    std::size_t left = line.size();
    // write may take only part of the line: if 60 of 100 bytes go out, the next round sends the
    // remaining 40.
    while (left > 0) {
      const ssize_t written = ::write(STDOUT_FILENO, data, left);
      if (written > 0) {
        data += written;
        left -= static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A non-blocking descriptor inherited from the caller: wait until it takes more.
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
      }
      // Reached when write fails for good or takes nothing. The rest of the line is dropped, and
      // errno must be read before any other call can change it.
      if (written < 0 && errno == EPIPE) reader_gone_ = true;
      return;
    }
  }
  // Lines go straight to the descriptor, so there is nothing buffered to flush.
  void flush_() override {}

 private:
  bool reader_gone_ = false;
};

// Both members are read and changed only with the mutex held. Empty settings mean that logging is
// not installed. The transparent comparator lets a string_view be looked up without building a
// string.
struct Registry {
  std::mutex mutex;
  std::optional<LogSettings> settings;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Built on first use, so a logger can be requested even while other static objects are being
// initialised.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

// Directives that make no sense are skipped without an error, and the last bare level wins. For
// example, "warn, a::b=trace, x=loud" gives the default level warn and one target, a::b at trace;
// "loud" is no level, so x is ignored.
LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  bool any_valid = false;
  std::optional<spdlog::level::level_enum> global;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto directive = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        global = level;
        any_valid = true;
      }
      continue;
    }
    const auto target = trim(directive.substr(0, eq));
    const auto level = parse_level(trim(directive.substr(eq + 1)));
    if (target.empty() || !level) continue;
    filter.targets_.emplace_back(std::string(target), *level);
    any_valid = true;
  }
  if (any_valid && global) filter.default_level_ = *global;
  return filter;
}

// The longest matching pattern wins whatever the order. With "a::b=debug,a=warn", the target
// "a::b::c" matches both, and length 4 beats length 1, giving debug. For a repeated pattern the >=
// lets the later directive win. Without a match the default level applies.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::size_t best_length = 0;
  auto level = default_level_;
  bool found = false;
  for (const auto& [pattern, pattern_level] : targets_) {
    if (target_matches(pattern, target) && (!found || pattern.size() >= best_length)) {
      best_length = pattern.size();
      level = pattern_level;
      found = true;
    }
  }
  return level;
}

LogSettings settings_from_environment() {
  LogSettings settings;
  const char* filter = std::getenv(kFilterVariable);
  settings.filter = LogFilter::parse(filter ? filter : "");
  const char* no_color = std::getenv("NO_COLOR");
  settings.color = no_color == nullptr || *no_color == '\0';
  return settings;
}

// The slot is static, so the overlay may be set before or after the sink exists. The atomic store
// pairs with the atomic load in sink_it_, which may run on another thread.
void set_terminal_overlay(std::shared_ptr<TerminalOverlay> overlay) {
  std::atomic_store(&StdoutSink::overlay_, std::move(overlay));
}

Result<void> install_logging(LogSettings settings) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.settings) return fail("a global logger is already installed");
  if (!settings.sink) settings.sink = std::make_shared<StdoutSink>();
  // This also replaces the formatter of a sink supplied by the caller, so the line layout is the
  // same wherever lines go.
  settings.sink->set_formatter(std::make_unique<LineFormatter>(settings.color));
  reg.settings = std::move(settings);
  reg.loggers.clear();
  return {};
}

// Loggers already handed out share ownership of their sink and keep working with their old level;
// only later requests see the change.
void uninstall_logging_for_tests() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.settings.reset();
  reg.loggers.clear();
}

// The lock is held from lookup to insertion, so threads asking for the same new target get the
// same logger. The level is fixed here and the filter is not consulted again for a cached logger.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> created;
  if (reg.settings) {
    created = std::make_shared<spdlog::logger>(std::string(target), reg.settings->sink);
    created->set_level(reg.settings->filter.level_for(target));
    // Trace is the lowest level, so every event that passes is flushed, which matters for a
    // supplied sink that buffers.
    created->flush_on(spdlog::level::trace);
  } else {
    created = std::make_shared<spdlog::logger>(std::string(target), std::make_shared<spdlog::sinks::null_sink_mt>());
    created->set_level(spdlog::level::off);
    return created;  // not cached: a later install must take effect
  }
  reg.loggers.emplace(std::string(target), created);
  return created;
}

}  // namespace ds::log
