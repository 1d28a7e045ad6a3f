// Carrying out recover's decision (recovery.h) on the flash and the
// journal: a block written back, a confirmed copy replaced, the record of
// an unfinished save removed, in this order, so that a cut at any step
// leaves what the next recover decides the same way. The caller holds the
// partition's lock.
#pragma once

#include <cstdint>

#include "nvstore/core/block_storage.h"
#include "nvstore/core/recovery.h"

namespace nvstore {

enum class RecoveryStep : std::uint8_t { None, WriteBack, Confirm, RemoveRecord };

struct RecoveryFailure {
  RecoveryStep step;  // None: all done
  int error;          // of the journal's step; why a write-back failed goes to the messages
};

RecoveryFailure carry_out_recovery(const RecoveryDecision& decision, const RecoveryInputs& inputs,
                                   const FlashDevice& device, Journal& journal, Block& scratch,
                                   MessageSink messages);

}  // namespace nvstore
