// The partition during one call: locked before the block is loaded, and
// for a change until it is saved, so that two calls never interleave. The
// load, the save with its journal and recover's steps are the core's own;
// their failures are said on standard error.
#pragma once

#include <csignal>

#include "nvconfig/system.h"
#include "nvstore/core/journaled_save.h"
#include "nvstore/core/record_block.h"
#include "nvstore/core/recover_steps.h"

namespace nvconfig {

inline constexpr unsigned kDefaultWaitSeconds = nvstore::kLockWaitSeconds;

// Interrupting a save between the erase and the write loses the block:
// every signal that can be held back (all but SIGKILL and SIGSTOP) waits
// until it is done, those init sends when power fails among them.
class SignalsHeldBack {
 public:
  SignalsHeldBack();
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;
  ~SignalsHeldBack();

  // A signal that came meanwhile and would end the program, or 0. It then
  // stays held back, so that the program ends with the status of what it
  // did rather than as the signal ends it.
  int keep_pending();

 private:
  sigset_t previous_;
  bool kept_ = false;
};

class PartitionSession {
 public:
  // `scratch` is the core's: a load's copy, a save's read-back.
  PartitionSession(const Partition& partition, nvstore::Block& scratch) : partition_(partition), scratch_(scratch) {}
  PartitionSession(const PartitionSession&) = delete;
  PartitionSession& operator=(const PartitionSession&) = delete;
  ~PartitionSession() { release(); }

  // Takes the partition's lock, shared to read and exclusive to change,
  // waiting up to `wait_seconds` for another call to let go of it. Prints
  // why not.
  bool lock(Access access, unsigned wait_seconds);
  // Lets other calls go on.
  void release();

  // The core's load, from a device opened read-only. Prints why not.
  bool load(nvstore::Block& block);
  // The core's save, with `journal` when there is one (its record holds
  // `before`, the block loaded under this lock, or none when it could not
  // be read). Signals wait until it is done. On failure, says why and what
  // the partition holds now, giving `way_back` when it may be damaged.
  nvstore::SaveReport save(nvstore::Block& block, const nvstore::Block* before, nvstore::Journal* journal,
                           const char* way_back);
  // recover's steps, signals held back as for a save.
  nvstore::RecoveryFailure recover(const nvstore::RecoveryDecision& decision, const nvstore::RecoveryInputs& inputs,
                                   nvstore::Journal& journal);

  const Partition& partition() const { return partition_; }

 private:
  Partition partition_;
  nvstore::Block& scratch_;
};

}  // namespace nvconfig
