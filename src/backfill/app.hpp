#pragma once

namespace ds::backfill {

/// The whole command: loads .env, installs logging, parses the configuration, builds the pool and
/// the node client, runs the backfill and maps its end to the exit status (exit_status.hpp).
int run_command(int argc, const char* const* argv);

}  // namespace ds::backfill
