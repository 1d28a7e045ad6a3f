/*
 * Presents an image file as a FlashDevice: the static callbacks get the ImageDevice back through
 * `self` and work on its descriptor. A read after release() reopens the file with the flags last
 * given to open(), while a write needs an open descriptor and fails with EBADF otherwise. Erase is
 * a series of 0xFF writes of up to 512 bytes, unlock always answers EOPNOTSUPP, and geometry
 * reports the file's size capped at UINT32_MAX. Read returns a byte count or a negative errno; the
 * other callbacks return 0 or a positive errno.
 */
#include "image_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nvstore {
namespace {

// Whole transfers at `offset`, resumed after short ones and interruptions.
long transfer(int fd, std::uint32_t offset, std::uint8_t* read_into, const std::uint8_t* write_from,
              std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read_into ? pread(fd, read_into + done, size - done, offset + done)
                                : pwrite(fd, write_from + done, size - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) {
      // A pwrite returning 0 would repeat forever, so it fails with EIO; for pread 0 is the end of
      // the file and the short count is returned.
      if (write_from) return -EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace

int ImageDevice::open(int flags) {
  release(this);
  flags_ = flags;
  fd_ = ::open(path_, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return errno;
  struct stat status;
  int error = fstat(fd_, &status) != 0 ? errno : 0;
  // A directory gives EISDIR and any other non-regular file, such as a device node, EINVAL; the
  // descriptor is then closed.
  if (error == 0 && !S_ISREG(status.st_mode)) error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  if (error != 0) release(this);
  return error;
}

long ImageDevice::read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t size) {
  auto& d = *static_cast<ImageDevice*>(self);
  if (d.fd_ < 0) {
    if (const int error = d.open(d.flags_)) return -error;
  }
  return transfer(d.fd_, offset, bytes, nullptr, size);
}

int ImageDevice::write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
  auto& d = *static_cast<ImageDevice*>(self);
  const long n = d.fd_ < 0 ? -EBADF : transfer(d.fd_, offset, nullptr, bytes, size);
  return n < 0 ? static_cast<int>(-n) : 0;
}

int ImageDevice::erase(void* self, std::uint32_t offset, std::uint32_t length) {
  std::uint8_t erased[512];
  std::memset(erased, 0xFF, sizeof erased);
  for (std::uint32_t done = 0; done < length;) {
    const std::uint32_t part = length - done < sizeof erased ? length - done : sizeof erased;
    if (const int error = write(self, offset + done, erased, part)) return error;
    done += part;
  }
  return 0;
}

int ImageDevice::unlock(void*, std::uint32_t, std::uint32_t) { return EOPNOTSUPP; }

int ImageDevice::geometry(void* self, FlashGeometry* geometry) {
  struct stat status;
  if (fstat(static_cast<ImageDevice*>(self)->fd_, &status) != 0) return errno;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  *geometry = {static_cast<std::uint32_t>(size < UINT32_MAX ? size : UINT32_MAX), kEraseSize};
  return 0;
}

void ImageDevice::release(void* self) {
  auto& d = *static_cast<ImageDevice*>(self);
  if (d.fd_ >= 0) close(d.fd_);
  d.fd_ = -1;
}

}  // namespace nvstore
