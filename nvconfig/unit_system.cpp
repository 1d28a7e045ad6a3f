#include "unit_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nvconfig {

int MtdPartition::lock(void* self, Access access) {
  auto& p = *static_cast<MtdPartition*>(self);
  // Read-only is enough to lock, so that a user who may only read the
  // partition can read it.
  if (p.lock_fd_ < 0) p.lock_fd_ = ::open(p.device_.path(), O_RDONLY | O_CLOEXEC);
  if (p.lock_fd_ < 0) return errno;
  return nvstore::try_lock(p.lock_fd_, lock_mode(access));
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

}  // namespace nvconfig
