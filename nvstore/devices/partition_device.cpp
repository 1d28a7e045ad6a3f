#include "nvstore/devices/partition_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "nvstore/devices/descriptor_io.h"

namespace nvstore {

int PartitionDevice::open(int flags) {
  release(this);
  fd_ = ::open(path_, flags);
  const int error = fd_ < 0 ? errno : kind_ == PartitionKind::Image ? measure_image() : 0;
  if (error != 0) release(this);
  return error;
}

FlashDevice PartitionDevice::device() {
  // By kind: what the two share, and what each does its own way.
  static constexpr FlashDevice kKinds[] = {
      {&read, &write, &mtd_erase, &mtd_unlock, &mtd_geometry, &release, nullptr},
      {&read, &image_write, &image_erase, &image_unlock, &image_geometry, &release, nullptr},
  };
  FlashDevice device = kKinds[static_cast<int>(kind_)];
  device.context = this;
  return device;
}

int PartitionDevice::place(std::uint32_t offset) {
  if (fd_ < 0) return EBADF;
  if (offset == position_) return 0;
  return seek(fd_, offset, SEEK_SET, position_);
}

long PartitionDevice::read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t size) {
  auto& d = *static_cast<PartitionDevice*>(self);
  if (d.fd_ < 0 && offset == 0) {
    d.fd_ = ::open(d.path_, O_RDONLY);
    if (d.fd_ < 0) return -errno;
  }
  if (const int error = d.place(offset)) return -error;
  // Drivers may deliver less than asked for in one call; a signal may
  // interrupt one.
  const long got = read_full(d.fd_, bytes, size);
  if (got < 0) return -errno;
  d.position_ += static_cast<std::uint64_t>(got);
  return got;
}

int PartitionDevice::write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
  auto& d = *static_cast<PartitionDevice*>(self);
  if (const int error = d.place(offset)) return error;
  // Not write_all: the save's system calls are fixed, so a write that a
  // signal interrupts fails the save instead of being repeated, and one
  // that writes nothing is EIO.
  std::size_t written = 0;
  while (written < size) {
    errno = 0;
    const ssize_t n = ::write(d.fd_, bytes + written, size - written);
    if (n <= 0) return errno != 0 ? errno : EIO;
    written += static_cast<std::size_t>(n);
  }
  d.position_ += written;
  return 0;
}

void PartitionDevice::release(void* self) {
  auto& d = *static_cast<PartitionDevice*>(self);
  if (d.fd_ >= 0) close(d.fd_);
  d.fd_ = -1;
  d.position_ = 0;
  d.size_ = 0;
}

}  // namespace nvstore
