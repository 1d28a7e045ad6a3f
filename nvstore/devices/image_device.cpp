// The partition as a block image, a regular file in its place: an erase
// writes erased bytes over its range, nothing is written past the file's
// end, so that it keeps its size, and a write is synced before it returns,
// as the flash holds what it was given.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvstore/devices/partition_device.h"

namespace nvstore {
namespace {

bool past_end(std::uint64_t end, std::uint32_t offset, std::uint64_t size) { return offset + size > end; }

int synced(int fd) { return fsync(fd) == 0 ? 0 : errno; }

}  // namespace

// The lseek system call itself: the C library's lseek takes and returns an
// off_t, as wide as the C library a program links makes it, and the archive
// is built against another one's headers. On 32-bit machines _llseek
// reaches past 2 GiB.
int PartitionDevice::seek(int fd, std::uint64_t offset, int whence, std::uint64_t& at) {
#ifdef SYS__llseek
  long long result = 0;  // the kernel's loff_t
  if (syscall(SYS__llseek, fd, static_cast<unsigned long>(offset >> 32), static_cast<unsigned long>(offset),
              &result, whence) != 0)
    return errno;
#else
  const long result = syscall(SYS_lseek, fd, static_cast<long>(offset), whence);
  if (result < 0) return errno;
#endif
  at = static_cast<std::uint64_t>(result);
  return 0;
}

// The kernel answers FIONREAD itself for every regular file; a device (an
// MTD partition, a disk) or a directory refuses it, and a pipe or a socket
// the seek. Writing an MTD partition as a file would skip its erase.
int PartitionDevice::measure_image() {
  int unread;
  if (ioctl(fd_, FIONREAD, &unread) != 0) return EINVAL;
  if (const int error = seek(fd_, 0, SEEK_END, size_)) return error;
  position_ = size_;
  return 0;
}

int PartitionDevice::image_write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
  auto& d = *static_cast<PartitionDevice*>(self);
  // Past the end as the MTD driver answers it.
  if (past_end(d.size_, offset, size)) return ENOSPC;
  if (const int error = write(self, offset, bytes, size)) return error;
  return synced(d.fd_);
}

int PartitionDevice::image_erase(void* self, std::uint32_t offset, std::uint32_t length) {
  auto& d = *static_cast<PartitionDevice*>(self);
  // A range past the end is refused as the MTD driver refuses it, so that
  // the save erases the block's own range instead.
  if (past_end(d.size_, offset, length)) return EINVAL;
  std::uint8_t erased[1024];
  std::memset(erased, 0xFF, sizeof erased);
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t part = length - done < sizeof erased ? length - done : sizeof erased;
    if (const int error = write(self, offset + done, erased, part)) return error;
    done += part;
  }
  return synced(d.fd_);
}

// Nothing is locked in a file.
int PartitionDevice::image_unlock(void*, std::uint32_t, std::uint32_t) { return EOPNOTSUPP; }

int PartitionDevice::image_geometry(void* self, FlashGeometry* geometry) {
  const auto& d = *static_cast<PartitionDevice*>(self);
  *geometry = {static_cast<std::uint32_t>(d.size_ < UINT32_MAX ? d.size_ : UINT32_MAX), kImageEraseSize};
  return 0;
}

}  // namespace nvstore
