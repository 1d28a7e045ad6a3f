// recover's decision: what a boot makes of the block on the flash, the
// record of an unfinished save and the journal's confirmed copy. A pure
// function of the three, so that a table of cases tests it. nvconfig
// recover says it and carries it out (recover_steps.h); the library's load
// follows it for an unfinished save through save_cut_off()
// (block_condition.h), which it is built on, and does not carry the rest.
#pragma once

#include <cstdint>

#include "nvstore/core/block_condition.h"
#include "nvstore/core/journal.h"
#include "nvstore/core/record_block.h"

namespace nvstore {

struct RecoveryInputs {
  const Block* flash;    // null: it could not be read
  RecordState record;    // of an unfinished save
  Block* record_new;     // with a valid record
  const Block* record_old;  // with a valid record that holds one; may be null all the same
  Block* copy;           // the confirmed copy; null when the journal holds no valid one
};

enum class Recovery : std::uint8_t {
  // With the record of an unfinished save:
  SaveReachedFlash,  // the flash holds its new block, which becomes the copy; the record goes
  SaveNotBegun,      // the flash holds its old block, sound: the record goes
  NewerBlock,        // a sound block another program saved since: it becomes the copy; the record goes
  SaveCutOff,        // anything else, an unreadable flash too: its new block is written back
  // Without one:
  Sound,             // a sound block, which becomes the copy unless it is already
  CopyWrittenBack,   // erased, cut off, or a checksum that fails over damage: the copy is written back
  LeftAsItIs,        // a checksum that fails over records that walk cleanly
  NoCopy,            // erased, cut off or damaged, with no copy to write back: nothing is written
  Unreadable,        // the flash cannot be read: nothing is written
};

struct RecoveryDecision {
  Recovery recovery;
  BlockState flash;   // when it was read
  bool copy_current;  // the copy is the flash's block already
};

RecoveryDecision decide_recovery(const RecoveryInputs& inputs);

// Whether the decision keeps the flash's block as it is, or writes a block
// from the journal over it.
constexpr bool keeps_flash(Recovery r) {
  return r == Recovery::SaveReachedFlash || r == Recovery::SaveNotBegun || r == Recovery::NewerBlock ||
         r == Recovery::Sound;
}
constexpr bool writes_back(Recovery r) { return r == Recovery::SaveCutOff || r == Recovery::CopyWrittenBack; }

}  // namespace nvstore
