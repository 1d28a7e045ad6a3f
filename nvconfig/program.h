// The program around the command line: standard streams held, the file
// size signal blocked, and standard output checked at the end. The unit's
// main and the tests' simulated unit differ only in the system they give;
// each makes the blocks the command works in.
#pragma once

#include "nvconfig/system.h"
#include "nvconfig/workspace.h"

namespace nvconfig {

int run_program(int argc, char** argv, System& system, Workspace& blocks);

}  // namespace nvconfig
