#pragma once

namespace ds::backfill {

/// The whole command: loads .env, installs logging, parses the configuration (and then hides the
/// secrets of `argv` from the process list), builds the pool and the node client, runs the
/// backfill and maps its end to the exit status (exit_status.hpp).
int run_command(int argc, char** argv);

}  // namespace ds::backfill
