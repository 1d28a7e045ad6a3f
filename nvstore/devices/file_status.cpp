#include "nvstore/devices/file_status.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nvstore {

int file_status(int directory, const char* path, int flags, FileStatus& status) {
  // The system call, not a C library's statx, which older ones lack.
  constexpr unsigned kNeeded = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_SIZE;
  struct statx got;
  if (syscall(SYS_statx, directory, path, flags | AT_EMPTY_PATH, kNeeded, &got) != 0) return errno;
  if ((got.stx_mask & kNeeded) != kNeeded) return ENODATA;
  status = {got.stx_mode, got.stx_uid, got.stx_nlink, got.stx_dev_major, got.stx_dev_minor, got.stx_ino, got.stx_size};
  return 0;
}

}  // namespace nvstore
