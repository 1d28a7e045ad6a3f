/*
 * Takes the numbers 0 to 2, in order, with /dev/null when they are closed, since open returns the
 * lowest free number.
 */
#include "toolkit/io/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace toolkit {

int hold_closed_standard_streams() {
  const int unusable[] = {O_WRONLY, O_RDONLY, O_RDONLY};  // for standard input, output, error
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means closed. An open stream, or any other fcntl failure, is left alone.
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = open("/dev/null", unusable[fd]);
    if (held == fd) continue;
    if (held >= 0) {
      const int error = errno;
      // The stray descriptor is dropped without changing errno.
      close(held);
      errno = error;
    }
    return fd;
  }
  return -1;
}

}  // namespace toolkit
