#include "unit_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output.h"


namespace nvconfig {

int MtdPartition::lock(void* self, Access access) {
  auto& p = *static_cast<MtdPartition*>(self);
  // Read-only is enough to lock, so that a user who may only read the
  // partition can read it.
  if (p.lock_fd_ < 0) p.lock_fd_ = ::open(p.device_.path(), O_RDONLY | O_CLOEXEC);
  if (p.lock_fd_ < 0) return errno;
  while (flock(p.lock_fd_, (access == Access::Change ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int MtdPartition::open(void* self, Access access, nvstore::FlashDevice* device) {
  auto& p = *static_cast<MtdPartition*>(self);
  const int error = p.device_.open(access == Access::Change ? O_RDWR : O_RDONLY);
  if (error == 0) *device = p.device_.device();
  return error;
}

void MtdPartition::close(void* self) {
  auto& p = *static_cast<MtdPartition*>(self);
  p.device_.device().release(&p.device_);
  if (p.lock_fd_ >= 0) ::close(p.lock_fd_);
  p.lock_fd_ = -1;
}

int ImagePartition::lock(void*, Access access) { return access == Access::Change ? EROFS : 0; }

int ImagePartition::open(void* self, Access access, nvstore::FlashDevice* device) {
  auto& p = *static_cast<ImagePartition*>(self);
  if (access == Access::Change) return EROFS;
  const int error = p.device_.open(O_RDONLY);
  if (error == 0) *device = p.device_.device();
  return error;
}

void ImagePartition::close(void* self) {
  auto& p = *static_cast<ImagePartition*>(self);
  p.device_.device().release(&p.device_);
}

namespace {

// File systems that a reboot empties.
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458f6;

}  // namespace

JournalDirectory::~JournalDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

int JournalDirectory::open(void* self, const char* path, Access access, JournalFiles* files) {
  auto& d = *static_cast<JournalDirectory*>(self);
  if (access == Access::Change && mkdir(path, 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    Message() << "cannot make the journal's directory " << Quoted{path} << ": " << SystemError{error};
    return error;
  }
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status;
  struct statfs filesystem;
  if (fd < 0 || fstat(fd, &status) != 0 || fstatfs(fd, &filesystem) != 0) {
    const int error = errno;
    if (error == ENOENT && access == Access::Read) return error;  // nothing saved with it yet
    Message() << "cannot open the journal's directory " << Quoted{path} << ": " << SystemError{error};
    if (fd >= 0) ::close(fd);
    return error;
  }
  const char* why = nullptr;
  if (status.st_uid != geteuid())
    why = "belongs to another user";
  else if (status.st_mode & (S_IWGRP | S_IWOTH))
    why = "may be written by others (chmod 0700 it)";
  else if (static_cast<unsigned long>(filesystem.f_type) == kTmpfs ||
           static_cast<unsigned long>(filesystem.f_type) == kRamfs)
    why = "lies on a file system in memory, which a reboot empties: name one on flash or disk";
  if (why != nullptr) {
    Message() << "the journal's directory " << Quoted{path} << " " << why;
    ::close(fd);
    return EPERM;
  }
  if (d.fd_ >= 0) ::close(d.fd_);
  d.fd_ = fd;
  *files = {&open_read, &read, &create, &write, &sync, &close, &rename, &remove, &sync_directory, self};
  return 0;
}

int JournalDirectory::open_read(void* self, const char* name, int* file) {
  *file = openat(static_cast<JournalDirectory*>(self)->fd_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return *file < 0 ? errno : 0;
}

long JournalDirectory::read(void*, int file, std::uint8_t* bytes, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file, bytes, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int JournalDirectory::create(void* self, const char* name, int* file) {
  *file = openat(static_cast<JournalDirectory*>(self)->fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 0600);
  return *file < 0 ? errno : 0;
}

int JournalDirectory::write(void*, int file, const std::uint8_t* bytes, std::size_t size) {
  return write_all(file, bytes, size) ? 0 : errno;
}

int JournalDirectory::sync(void*, int file) { return fsync(file) == 0 ? 0 : errno; }

void JournalDirectory::close(void*, int file) { ::close(file); }

int JournalDirectory::rename(void* self, const char* from, const char* to) {
  const int fd = static_cast<JournalDirectory*>(self)->fd_;
  return renameat(fd, from, fd, to) == 0 ? 0 : errno;
}

int JournalDirectory::remove(void* self, const char* name) {
  return unlinkat(static_cast<JournalDirectory*>(self)->fd_, name, 0) == 0 ? 0 : errno;
}

int JournalDirectory::sync_directory(void* self) {
  return fsync(static_cast<JournalDirectory*>(self)->fd_) == 0 ? 0 : errno;
}

}  // namespace nvconfig
