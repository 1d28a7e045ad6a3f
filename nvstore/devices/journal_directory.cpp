#include "nvstore/devices/journal_directory.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat

#include "nvstore/devices/descriptor_io.h"

namespace nvstore {
namespace {

constexpr int kFileFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

int fd_of(void* self) { return static_cast<JournalDirectory*>(self)->descriptor(); }

int opened(int fd, int* file) {
  *file = fd;
  return fd < 0 ? errno : 0;
}

// The directory's owner and mode by the system call, not by a C library's
// statx, which older ones lack.
DirectoryFault examined_fault(int fd) {
  struct statx status;
  if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_UID | STATX_MODE, &status) != 0 ||
      (status.stx_mask & (STATX_UID | STATX_MODE)) != (STATX_UID | STATX_MODE))
    return DirectoryFault::Unexamined;
  return directory_fault(status.stx_uid, status.stx_mode, false);
}

}  // namespace

DirectoryFault directory_fault(unsigned owner, unsigned mode, bool above) {
  if (owner != 0 && owner != geteuid()) return DirectoryFault::OtherOwner;
  if ((mode & (S_IWGRP | S_IWOTH)) != 0 && !(above && (mode & S_ISVTX) != 0)) return DirectoryFault::Writable;
  return DirectoryFault::None;
}

JournalDirectory::~JournalDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

int JournalDirectory::open(const char* path) {
  if (fd_ >= 0) ::close(fd_);
  fault_ = DirectoryFault::None;
  fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return errno;
  fault_ = examined_fault(fd_);
  if (fault_ == DirectoryFault::None) return 0;
  ::close(fd_);
  fd_ = -1;
  return EPERM;
}

int JournalDirectory::open_read(void* self, const char* name, int* file) {
  return opened(openat(fd_of(self), name, O_RDONLY | kFileFlags), file);
}

long JournalDirectory::read(void*, int file, std::uint8_t* bytes, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file, bytes, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int JournalDirectory::create(void* self, const char* name, int* file) {
  return opened(openat(fd_of(self), name, O_WRONLY | O_CREAT | O_EXCL | kFileFlags, 0600), file);
}

int JournalDirectory::write(void*, int file, const std::uint8_t* bytes, std::size_t size) {
  return write_all(file, bytes, size) ? 0 : errno;
}

int JournalDirectory::sync(void*, int file) { return fsync(file) == 0 ? 0 : errno; }

void JournalDirectory::close(void*, int file) { ::close(file); }

int JournalDirectory::rename(void* self, const char* from, const char* to) {
  return renameat(fd_of(self), from, fd_of(self), to) == 0 ? 0 : errno;
}

int JournalDirectory::remove(void* self, const char* name) {
  return unlinkat(fd_of(self), name, 0) == 0 ? 0 : errno;
}

int JournalDirectory::sync_directory(void* self) { return fsync(fd_of(self)) == 0 ? 0 : errno; }

}  // namespace nvstore
