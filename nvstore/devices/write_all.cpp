/*
 * Loops write() until every byte is out, retrying interrupted calls and reporting failure through
 * errno.
 */
#include "nvstore/devices/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace nvstore {

bool write_all(int fd, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO is set to give callers a cause.
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace nvstore
