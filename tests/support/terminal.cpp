/*
 * Runs a program on a pseudo-terminal and records what it shows there. The parent closes its own
 * copy of the terminal end after the fork; otherwise its read loop would never see the terminal go
 * away. Only then is the child reaped.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "support/process.hpp"

namespace ds::testing {

TerminalResult run_on_terminal(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env, int columns,
                               const std::optional<SignalWhenSeen>& interrupt) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = static_cast<unsigned short>(columns);
  int controller = -1;
  int terminal = -1;
  if (::openpty(&controller, &terminal, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
  const PreparedExec program(argv, env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  // setsid must precede TIOCSCTTY, since only a session leader can acquire a controlling terminal.
  if (pid == 0) {
    ::close(controller);
    ::setsid();
    ::ioctl(terminal, TIOCSCTTY, 0);
    ::dup2(terminal, 0);
    ::dup2(terminal, 1);
    ::dup2(terminal, 2);
    // If openpty returned a descriptor from 0 to 2, it is now a standard stream and must stay
    // open.
    if (terminal > 2) ::close(terminal);
    program.exec();
  }
  ::close(terminal);
  TerminalResult result;
  bool signalled = false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n > 0) {
      result.screen.append(buffer, static_cast<std::size_t>(n));
      // The whole screen is searched because the awaited text may arrive split over two reads.
      if (interrupt && !signalled && result.screen.find(interrupt->seen) != std::string::npos) {
        signalled = true;
        ::kill(pid, interrupt->signal_number);
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child and every process holding the terminal have gone
    }
  }
  ::close(controller);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace ds::testing
