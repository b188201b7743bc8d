/*
 * Starts child programs for tests and hands back their output, status, time and peak memory.
 * Arguments and environment are laid out before the fork, so the child only redirects its output,
 * resets two signals, changes directory and execs. Meanwhile a reader thread drains both pipes
 * into the shared result, which keeps a talkative child from blocking on a full pipe. wait() joins
 * that thread before it reaps the child and completes the result.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace ds::testing {

PreparedExec::PreparedExec(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env)
    : args_(argv) {
  // Inherited entries are kept only when `env` does not name them. With A=0, B=2 and C=3 inherited
  // and `env` setting A to 1 and removing B, the child gets C=3 and A=1.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!env.contains(std::string(text.substr(0, text.find('='))))) env_.emplace_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) env_.push_back(name + "=" + *value);
  }
  // Pointers are taken only once both string vectors are complete: a later push_back could move
  // the strings and leave the pointers dangling.
  for (auto& arg : args_) arg_pointers_.push_back(arg.data());
  arg_pointers_.push_back(nullptr);
  for (auto& entry : env_) env_pointers_.push_back(entry.data());
  env_pointers_.push_back(nullptr);
}

void PreparedExec::exec() const noexcept {
  ::execve(arg_pointers_[0], arg_pointers_.data(), env_pointers_.data());
  ::_exit(127);
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const PreparedExec program(argv, options.env);
  const char* const cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  int out_pipe[2];
  int err_pipe[2];
  // dup2 does not copy the close-on-exec flag, so just descriptors 1 and 2 survive the exec. A
  // stray copy of a write end would hold back the end of file the reader waits for.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  started_ = std::chrono::steady_clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The child starts as from a shell, whatever the test runner ignores: exec keeps an ignored
    // signal ignored.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    program.exec();
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0], stdout_lines = options.stdout_lines] {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    // Whether standard output holds the lines wanted; if so only those are kept, and it is closed.
    auto quit_reading_out = [&] {
      if (!stdout_lines || fds[0].fd < 0) return false;
      std::size_t end = 0;
      // With two lines wanted and "a\nb\nc" read, `end` goes to 2 and then 4, and the resize keeps
      // "a\nb\n".
      for (std::size_t line = 0; line < *stdout_lines; ++line) {
        end = result_.out.find('\n', end);
        if (end == std::string::npos) return false;
        ++end;
      }
      result_.out.resize(end);
      return true;
    };
    std::string* sinks[2] = {&result_.out, &result_.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || (i == 0 && quit_reading_out())) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so the other stream can go on alone.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  });
}

RunningProcess::~RunningProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

void RunningProcess::signal(int signal) const { ::kill(pid_, signal); }

ProcessResult RunningProcess::wait() {
  // The join comes first because the thread writes to `result_` until both streams are closed.
  if (reader_.joinable()) reader_.join();
  int status = 0;
  rusage usage{};
  ::wait4(pid_, &status, 0, &usage);
  reaped_ = true;
  result_.peak_rss_kib = usage.ru_maxrss;
  result_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result_;
}

std::optional<ProcessResult> RunningProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  siginfo_t info{};
  while (true) {
    // waitid also returns 0 while the child still runs; only a filled-in `si_pid` tells that it
    // has ended.
    info.si_pid = 0;
    // WNOWAIT: the child stays to be reaped by wait(), which also collects its output.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return wait();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return RunningProcess(argv, options).wait();
}

}  // namespace ds::testing
