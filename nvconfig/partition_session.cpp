#include "partition_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "flash_partition.h"
#include "output.h"

namespace nvconfig {
namespace {

using nvstore::kPartitionPath;

constexpr unsigned kTriesPerSecond = 20;

// The library says why a load or a save failed on standard output, which
// here carries data (a backup, settings lines): its lines go to standard
// error instead.
class LibraryMessagesOnStderr {
 public:
  LibraryMessagesOnStderr() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    redirected_ = dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
  }
  LibraryMessagesOnStderr(const LibraryMessagesOnStderr&) = delete;
  LibraryMessagesOnStderr& operator=(const LibraryMessagesOnStderr&) = delete;
  ~LibraryMessagesOnStderr() {
    const int saved_errno = errno;
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    } else if (redirected_) {
      close(STDOUT_FILENO);  // it was closed before
    }
    errno = saved_errno;
  }

 private:
  int saved_;
  bool redirected_;
};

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

bool try_lock(int fd, int kind) {
  while (flock(fd, kind | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool PartitionSession::lock(Access access, unsigned wait_seconds) {
  const bool change = access == Access::Change;
  fd_ = open(kPartitionPath, (change ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    Message message;
    message << "cannot open " << kPartitionPath << (change ? " to change it: " : ": ") << SystemError{error};
    if (error == EACCES || error == EPERM)
      message << " (run nvconfig as a user who may " << (change ? "write" : "read") << " it)";
    return false;
  }
  const int kind = change ? LOCK_EX : LOCK_SH;
  if (try_lock(fd_, kind)) return true;
  if (errno == EWOULDBLOCK && wait_seconds > 0) {
    Message() << "another call is using " << kPartitionPath << "; waiting up to " << wait_seconds << " s";
    for (unsigned long tries = 0; tries < static_cast<unsigned long>(wait_seconds) * kTriesPerSecond; ++tries) {
      // A poll of no descriptors waits a number of milliseconds. nanosleep
      // takes a time_t, which the C library may pass through a 32-bit time
      // system call that a kernel can lack; then it would not wait at all.
      if (poll(nullptr, 0, 1000 / kTriesPerSecond) != 0 && errno != EINTR) {
        Message() << "cannot wait for " << kPartitionPath << ": " << SystemError{errno};
        release();
        return false;
      }
      if (try_lock(fd_, kind)) return true;
      if (errno != EWOULDBLOCK) break;
    }
  }
  if (errno == EWOULDBLOCK) {
    Message() << kPartitionPath << " is busy: another call held its lock for " << wait_seconds
              << " s; nothing was done (try again later, or wait longer with --wait SECONDS)";
  } else {
    const int error = errno;
    Message message;
    message << "cannot lock " << kPartitionPath << ": " << SystemError{error};
    if (error == ENOSYS) message << " (this kernel was built without file locks, CONFIG_FILE_LOCKING)";
  }
  release();
  return false;
}

void PartitionSession::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool PartitionSession::load(nvstore::Block& block) {
  int result;
  {
    LibraryMessagesOnStderr redirected;
    result = nvstore::load_block(block);
  }
  if (result != 0) Message() << "cannot read the block from " << kPartitionPath << " (the line above says why)";
  return result == 0;
}

bool PartitionSession::save(nvstore::Block& block, const nvstore::Block* before) {
  int result;
  {
    SignalsHeldBack held;
    LibraryMessagesOnStderr redirected;
    result = nvstore::save_block(block);
  }
  if (result == 0) return true;

  // What the failed save left on the partition decides what to do next.
  static nvstore::Block now;
  int loaded;
  {
    LibraryMessagesOnStderr redirected;
    loaded = nvstore::load_block(now);
  }
  Message message;
  message << "the save failed (the line above says why); ";
  if (loaded == 0 && before != nullptr && std::memcmp(now, *before, sizeof now) == 0) {
    message << kPartitionPath << " still holds the block it held before";
  } else if (loaded == 0 && std::memcmp(now, block, sizeof now) == 0) {
    message << kPartitionPath << " holds the new block all the same ('nvconfig verify' checks it)";
  } else {
    message << kPartitionPath << " may hold a damaged block now: 'nvconfig verify' checks it, and "
            << "'nvconfig restore FILE' writes a backup back";
  }
  return false;
}

}  // namespace nvconfig
