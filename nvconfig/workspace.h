// The blocks one call of nvconfig works on, each for one purpose. 8 KiB is
// much for a stack frame: the program makes them once, in static storage
// where it starts, and hands them down to the command.
#pragma once

#include "nvstore/core/record_block.h"

namespace nvconfig {

struct Workspace {
  nvstore::Block stored;      // the block as the partition holds it
  nvstore::Block work;        // what a command writes: a change's copy, an image restore reads, a record's new block
  nvstore::Block copy;        // the journal's confirmed copy, for recover
  nvstore::Block record_old;  // the old block of the journal's record, for recover
  nvstore::Block scratch;     // the core's own: a load's copy, a save's read-back
};

}  // namespace nvconfig
