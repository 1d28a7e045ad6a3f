#include "nvconfig/unit_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nvstore/devices/file_status.h"

namespace nvconfig {
namespace {

// An image is any file a user names: none is waited for (a FIFO) or becomes
// the controlling terminal.
int image_flags(const nvstore::PartitionDevice& device) {
  return device.kind() == nvstore::PartitionKind::Image ? O_NOCTTY | O_NONBLOCK : 0;
}

// Whether `path` still names the file open at `fd`. Through a descriptor
// of its own, as the partition is opened: an emulator that gives the
// program a root of its own leads an open there, not every call that
// takes a path.
bool still_named(const char* path, int fd, int flags) {
  const int named = ::open(path, flags);
  if (named < 0) return false;
  nvstore::FileStatus now, held;
  const bool same = nvstore::file_status(named, "", 0, now) == 0 && nvstore::file_status(fd, "", 0, held) == 0 &&
                    nvstore::same_file(now, held);
  ::close(named);
  return same;
}

// How often a file renamed over the path while its lock was awaited is
// locked again at once; then the next try of the wait does.
constexpr int kLockTries = 4;

}  // namespace

int UnitPartition::lock(void* self, Access access) {
  auto& p = *static_cast<UnitPartition*>(self);
  for (int tries = 0; tries < kLockTries; ++tries) {
    // Read-only is enough to lock, so that a user who may only read the
    // partition can read it.
    const int flags = O_RDONLY | O_CLOEXEC | image_flags(p.device_);
    if (p.lock_fd_ < 0) p.lock_fd_ = ::open(p.device_.path(), flags);
    if (p.lock_fd_ < 0) return errno;
    const int error = nvstore::try_lock(p.lock_fd_, lock_mode(access));
    // A tool that replaces the file by rename (nvblock) does so holding
    // the lock: the lock this call waited for may be on a file no longer
    // there, which the path would not reach.
    if (error != 0 || still_named(p.device_.path(), p.lock_fd_, flags)) return error;
    ::close(p.lock_fd_);
    p.lock_fd_ = -1;
  }
  return EWOULDBLOCK;
}

int UnitPartition::open(void* self, Access access, nvstore::FlashDevice* device) {
  auto& p = *static_cast<UnitPartition*>(self);
  const int error = p.device_.open((access == Access::Change ? O_RDWR : O_RDONLY) | image_flags(p.device_));
  if (error == 0) *device = p.device_.device();
  return error;
}

Partition UnitPartition::image_at(void* self, const char* path) {
  auto& p = *static_cast<UnitPartition*>(self);
  close(self);
  p.device_.set_path(path);
  return p.partition();
}

void UnitPartition::close(void* self) {
  auto& p = *static_cast<UnitPartition*>(self);
  p.device_.device().release(&p.device_);
  if (p.lock_fd_ >= 0) ::close(p.lock_fd_);
  p.lock_fd_ = -1;
}

}  // namespace nvconfig
