// The partition's lock, which every program that loads or saves the block
// takes: flock on a descriptor of the partition of its own, shared to load
// and exclusive to save, so that saves never interleave and no load reads
// a block half written. The core's load and save take none themselves: the
// caller holds it around them.
#pragma once

#include <cstdint>

namespace nvstore {

inline constexpr unsigned kLockWaitSeconds = 10;

enum class LockMode : std::uint8_t { Shared, Exclusive };

// One try, without waiting: 0, EWOULDBLOCK while another holds it, or an
// errno.
int try_lock(int fd, LockMode mode);

struct LockTry {
  int (*attempt)(void* context);
  void* context;
};

// Tries again, twenty times a second, while the lock is held elsewhere, for
// up to `wait_seconds`; `waiting`, when given, hears once that it waits.
// Returns what the last try answered, or poll's errno.
int wait_for_lock(LockTry lock, unsigned wait_seconds, void (*waiting)(void* context), void* context);

// Kernels without file locks, and devices that refuse them: the library
// goes on unlocked, as it did before it took the lock.
bool lock_unsupported(int error);

}  // namespace nvstore
