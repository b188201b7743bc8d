#include <csignal>

#include "backfill/app.hpp"

int main(int argc, char** argv) {
  // A reader that goes away (`| head`) must not end the run with SIGPIPE: the write fails with
  // EPIPE instead, which the log handles. The same holds for libcurl's and libpq's sockets.
  std::signal(SIGPIPE, SIG_IGN);
  // A spill file that outgrows a file size limit must fail its write (EFBIG), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  return ds::backfill::run_command(argc, argv);
}
