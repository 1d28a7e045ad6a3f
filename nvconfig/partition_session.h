// The partition during one call: locked before the block is loaded, and
// for a change until it is saved, so that two calls never interleave. The
// load and the save are the core's own; their failures are said on
// standard error.
#pragma once

#include <csignal>

#include "record_block.h"
#include "system.h"

namespace nvconfig {

inline constexpr unsigned kDefaultWaitSeconds = 10;

// Interrupting a save between the erase and the write loses the block:
// every signal that can be held back (all but SIGKILL and SIGSTOP) waits
// until it is done, those init sends when power fails among them.
class SignalsHeldBack {
 public:
  SignalsHeldBack() {
    sigset_t held;
    sigfillset(&held);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;
  ~SignalsHeldBack() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

class PartitionSession {
 public:
  explicit PartitionSession(const Partition& partition) : partition_(partition) {}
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
  // The core's save: unlock, erase, checksum, write, read back. Signals
  // wait until it is done. On failure, says what the partition holds now:
  // the block that was there (`before`, when known), the new one, or
  // something else, for which it gives `way_back`.
  enum class After : std::uint8_t { Saved, Before, New, Other };
  After save(nvstore::Block& block, const nvstore::Block* before, const char* way_back);

  const Partition& partition() const { return partition_; }

 private:
  Partition partition_;
  bool locked_ = false;
};

// The blocks a save needs besides the two it compares: the read-back's.
nvstore::Block& scratch_block();

}  // namespace nvconfig
