// The partition during one call: locked before the block is loaded, and
// for a change until it is saved, so that two calls never interleave. The
// load and the save are the library's own.
#pragma once

#include "record_block.h"

namespace nvconfig {

enum class Access { Read, Change };

inline constexpr unsigned kDefaultWaitSeconds = 10;

class PartitionSession {
 public:
  PartitionSession() = default;
  PartitionSession(const PartitionSession&) = delete;
  PartitionSession& operator=(const PartitionSession&) = delete;
  ~PartitionSession() { release(); }

  // Opens the partition and takes its lock, shared to read and exclusive to
  // change, waiting up to `wait_seconds` for another call to let go of it.
  // Prints why not.
  bool lock(Access access, unsigned wait_seconds);
  // Lets other calls go on.
  void release();

  // The library's load. Prints why not.
  bool load(nvstore::Block& block);
  // The library's save: unlock, erase, checksum, write, read back. Signals
  // that would cut it off wait until it is done. On failure, says what the
  // partition holds now: the block that was there (`before`, when known),
  // or something else.
  bool save(nvstore::Block& block, const nvstore::Block* before);

 private:
  int fd_ = -1;
};

}  // namespace nvconfig
