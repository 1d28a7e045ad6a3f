// A file's type, mode, owner, size and identity, as the kernel's statx
// system call gives them: its struct is fixed by the kernel, the same under
// every C library, so that the archive may ask where the stat family, whose
// struct differs between C libraries, may not.
#pragma once

#include <cstdint>

namespace nvstore {

struct FileStatus {
  unsigned mode;  // the type and permission bits, as st_mode's
  unsigned owner;
  unsigned links;  // names that lead to it; 0 once it was unlinked or renamed over
  unsigned device_major;
  unsigned device_minor;
  std::uint64_t inode;
  std::uint64_t size;
};

inline bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.inode == b.inode && a.device_major == b.device_major && a.device_minor == b.device_minor;
}

// Of `path` from the directory `directory` (AT_FDCWD: the current one), or
// of `directory` itself when `path` is "". `flags`: 0, or
// AT_SYMLINK_NOFOLLOW for a symbolic link itself. 0, or an errno.
int file_status(int directory, const char* path, int flags, FileStatus& status);

}  // namespace nvstore
