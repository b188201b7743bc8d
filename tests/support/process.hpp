#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ds::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  /// The child's peak resident set, in KiB (getrusage's ru_maxrss).
  long peak_rss_kib = 0;
  /// From the start of the child to the end of its wait.
  std::chrono::milliseconds elapsed{0};
};

/// What exec needs, made before a fork. Between fork and exec the child of a threaded test may
/// only make async-signal-safe calls: another thread (a node double, an output reader) may hold the
/// allocator's lock at the moment of the fork, and a malloc in the child would then wait forever.
class PreparedExec {
 public:
  /// `argv[0]` is the program's path; `env` sets (value) or removes (nullopt) variables on top of
  /// the test's own environment.
  PreparedExec(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
  PreparedExec(const PreparedExec&) = delete;
  PreparedExec& operator=(const PreparedExec&) = delete;

  /// In the child: becomes the program; on failure ends the child with status 127.
  [[noreturn]] void exec() const noexcept;

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> arg_pointers_;
  std::vector<char*> env_pointers_;
};

struct ProcessOptions {
  /// Variables set (value) or removed (nullopt) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  /// Working directory of the child; the test's own when empty.
  std::string cwd;
  /// When set, standard output is closed once this many lines have been read, as `| head -n N`
  /// does; `out` then holds those lines.
  std::optional<std::size_t> stdout_lines;
};

/// A child process started with its standard output and error collected in the background.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  /// Kills the child if it still runs, and reaps it.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  /// Sends `signal` to the child.
  void signal(int signal) const;
  /// Waits for the child to end and returns what it wrote and its status; call once.
  ProcessResult wait();
  /// As wait(), but for at most `limit`: nothing when the child still runs then (the destructor
  /// kills it), so that a test can say so in its own words.
  std::optional<ProcessResult> wait_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::chrono::steady_clock::time_point started_;
  ProcessResult result_;
  std::thread reader_;
};

/// Runs `argv[0]` with `argv`, waits for it and collects its standard output and error.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace ds::testing
