/*
 * JournalDirectory holds a descriptor to the journal's directory, opened and vetted by open(). The
 * static functions take the object as a void* context and resolve every name through the *at calls
 * against that descriptor, so each file lives inside the directory that was checked.
 */
#include "nvstore/devices/journal_directory.h"

#include <fcntl.h>  // also the mode bits
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat

#include "nvstore/devices/descriptor_io.h"
#include "nvstore/devices/file_status.h"

namespace nvstore {
namespace {

// O_NOFOLLOW refuses a symbolic link in a file's place, and O_NONBLOCK keeps a FIFO there from
// stalling the open.
constexpr int kFileFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

int fd_of(void* self) { return static_cast<JournalDirectory*>(self)->descriptor(); }

// Stores the descriptor either way, -1 on failure.
int opened(int fd, int* file) {
  *file = fd;
  return fd < 0 ? errno : 0;
}

}  // namespace

DirectoryFault directory_fault(unsigned owner, unsigned mode, bool above) {
  // Only root or the effective user may own it.
  if (owner != 0 && owner != geteuid()) return DirectoryFault::OtherOwner;
  // Group or world write passes only for `above` with the sticky bit: mode 01777 passes with above
  // true, fails with it false.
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
  // A directory refused stays open, unused, until the next open or the end.
  FileStatus status;
  // The empty path examines the opened directory itself, not a name that could since lead
  // elsewhere.
  fault_ = file_status(fd_, "", 0, status) != 0 ? DirectoryFault::Unexamined
                                                     : directory_fault(status.owner, status.mode, false);
  return fault_ == DirectoryFault::None ? 0 : EPERM;
}

int JournalDirectory::open_read(void* self, const char* name, int* file) {
  return opened(openat(fd_of(self), name, O_RDONLY | kFileFlags), file);
}

// Retries only on EINTR; the bytes read, 0 at the end, or a negative errno.
long JournalDirectory::read(void*, int file, std::uint8_t* bytes, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file, bytes, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int JournalDirectory::create(void* self, const char* name, int* file) {
  // O_EXCL fails where the name exists, so no existing file is opened or truncated.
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

// Syncing the directory makes created, renamed and removed names persist.
int JournalDirectory::sync_directory(void* self) { return fsync(fd_of(self)) == 0 ? 0 : errno; }

}  // namespace nvstore
