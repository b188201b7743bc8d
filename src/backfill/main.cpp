#include "backfill/app.hpp"

int main(int argc, char** argv) { return ds::backfill::run_command(argc, argv); }
