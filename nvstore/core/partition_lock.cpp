#include "nvstore/core/partition_lock.h"

#include <poll.h>
#include <sys/file.h>

#include <cerrno>

namespace nvstore {
namespace {

constexpr unsigned kTriesPerSecond = 20;

}  // namespace

int try_lock(int fd, LockMode mode) {
  while (flock(fd, (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int wait_for_lock(LockTry lock, unsigned wait_seconds, void (*waiting)(void*), void* context) {
  int error = lock.attempt(lock.context);
  for (unsigned long tries = 0; error == EWOULDBLOCK && tries < wait_seconds * 1UL * kTriesPerSecond; ++tries) {
    if (tries == 0 && waiting != nullptr) waiting(context);
    // A poll of no descriptors waits a number of milliseconds. nanosleep
    // takes a time_t, which the C library may pass through a 32-bit time
    // system call that a kernel can lack; then it would not wait at all.
    if (poll(nullptr, 0, 1000 / kTriesPerSecond) != 0 && errno != EINTR) return errno;
    error = lock.attempt(lock.context);
  }
  return error;
}

bool lock_unsupported(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == ENOLCK; }

}  // namespace nvstore
