// The command line of nvconfig: its commands, options and help texts.
#pragma once

#include "nvconfig/system.h"
#include "nvconfig/workspace.h"

namespace nvconfig {

// Parses the command line (getopt_long moves the arguments behind the
// options), prints help, the version or a usage error, or runs the command
// on `system` in `blocks`. Returns the exit status. Standard output is left
// in its buffer for the caller to flush.
int run_command_line(int argc, char** argv, System& system, Workspace& blocks);

}  // namespace nvconfig
