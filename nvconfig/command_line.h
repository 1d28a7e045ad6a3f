// The command line of nvconfig: its commands, options and help texts.
#pragma once

namespace nvconfig {

// Parses the command line (reordering argv in place, for no heap), prints
// help, the version or a usage error, or runs the command. Returns the exit
// status.
int run_command_line(int argc, char** argv);

}  // namespace nvconfig
