/*
 * Retry loops around read and write that absorb interruptions and short transfers.
 */
#include "nvstore/devices/descriptor_io.h"

#include <unistd.h>

#include <cerrno>

namespace nvstore {

long read_full(int fd, void* bytes, std::size_t size) {
  auto* at = static_cast<char*>(bytes);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, at + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A zero read is the end of the file: the loop stops and returns the shorter count, not an
    // error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

bool write_all(int fd, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moved nothing is not retried; it fails with EIO so errno still says why.
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace nvstore
