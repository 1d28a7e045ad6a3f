/*
 * Drives an MTD partition through one descriptor for the FlashDevice table. Read and write only go
 * on from where that descriptor stands, erase and unlock send the kernel's range requests, and
 * geometry reports the size and the erase size. Release closes the descriptor and resets the
 * position to zero. After that, a read from offset zero reopens the partition read-only.
 */
#include "mtd_device.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace nvstore {
namespace {

// The build stops if the headers' request codes are not these values.
static_assert(MEMUNLOCK == 0x40084D06 && MEMERASE == 0x40084D02);

// Sends one range request and returns 0 or its errno, or EBADF when no descriptor is open.
int erase_request(int fd, unsigned long request, std::uint32_t start, std::uint32_t length) {
  if (fd < 0) return EBADF;
  erase_info_user range{};
  range.start = start;
  range.length = length;
  return ioctl(fd, request, &range) == 0 ? 0 : errno;
}

}  // namespace

int MtdDevice::open(int flags) {
  // Any earlier descriptor is closed first, so the new one starts at position zero.
  release(this);
  fd_ = ::open(path_, flags);
  return fd_ < 0 ? errno : 0;
}

long MtdDevice::read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t size) {
  auto& d = *static_cast<MtdDevice*>(self);
  // Only a read from the start may reopen after a release; any other offset with no descriptor
  // gets EINVAL.
  if (d.fd_ < 0 && offset == 0) {
    d.fd_ = ::open(d.path_, O_RDONLY);
    if (d.fd_ < 0) return -errno;
  }
  if (d.fd_ < 0 || offset != d.position_) return -EINVAL;
  // Drivers may deliver less than asked for in one call; a signal may
  // interrupt one.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(d.fd_, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    // At the end of the partition the loop stops, and the caller gets a count shorter than it
    // asked for.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  d.position_ += static_cast<std::uint32_t>(got);
  return static_cast<long>(got);
}

int MtdDevice::write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
  auto& d = *static_cast<MtdDevice*>(self);
  if (d.fd_ < 0 || offset != d.position_) return EINVAL;
  // Not block_text::write_all: the save's system calls are fixed, so a
  // write that a signal interrupts fails the save instead of being repeated,
  // and one that writes nothing is EIO.
  std::size_t written = 0;
  while (written < size) {
    errno = 0;
    const ssize_t n = ::write(d.fd_, bytes + written, size - written);
    if (n <= 0) return errno != 0 ? errno : EIO;
    written += static_cast<std::size_t>(n);
  }
  d.position_ += static_cast<std::uint32_t>(written);
  return 0;
}

int MtdDevice::erase(void* self, std::uint32_t offset, std::uint32_t length) {
  return erase_request(static_cast<MtdDevice*>(self)->fd_, MEMERASE, offset, length);
}

int MtdDevice::unlock(void* self, std::uint32_t offset, std::uint32_t length) {
  return erase_request(static_cast<MtdDevice*>(self)->fd_, MEMUNLOCK, offset, length);
}

int MtdDevice::geometry(void* self, FlashGeometry* geometry) {
  const int fd = static_cast<MtdDevice*>(self)->fd_;
  mtd_info_user info{};
  if (fd < 0) return EBADF;
  // The size and erase size come from the kernel's MEMGETINFO reply, and nothing is written on
  // failure.
  if (ioctl(fd, MEMGETINFO, &info) != 0) return errno;
  *geometry = {info.size, info.erasesize};
  return 0;
}

void MtdDevice::release(void* self) {
  auto& d = *static_cast<MtdDevice*>(self);
  if (d.fd_ >= 0) close(d.fd_);
  d.fd_ = -1;
  d.position_ = 0;
}

}  // namespace nvstore
