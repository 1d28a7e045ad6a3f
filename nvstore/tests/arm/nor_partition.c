/* An in-memory NOR /dev/mtd5 for the device test, reached through the
 * linker's --wrap of open, read, write, ioctl and close: an erase sets bytes
 * to 0xFF, a write can only clear bits. Other paths pass through. */
#include "nor_partition.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>

/* The kernel's MTD erase request (the C library has no kernel headers). */
struct erase_info_user {
  uint32_t start;
  uint32_t length;
};
#define MEMERASE _IOW('M', 2, struct erase_info_user)

#define PARTITION_FD 1000

unsigned char nor_flash[NOR_SIZE];
int nor_fail_erase;

static unsigned long position;

int __real_open(const char *path, int flags, ...);
ssize_t __real_read(int fd, void *buffer, size_t count);
ssize_t __real_write(int fd, const void *buffer, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_close(int fd);

int __wrap_open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const int mode = va_arg(arguments, int);
  va_end(arguments);
  if (strcmp(path, "/dev/mtd5") != 0) return __real_open(path, flags, mode);
  position = 0;
  return PARTITION_FD;
}

ssize_t __wrap_read(int fd, void *buffer, size_t count) {
  if (fd != PARTITION_FD) return __real_read(fd, buffer, count);
  if (count > NOR_SIZE - position) count = NOR_SIZE - position;
  memcpy(buffer, nor_flash + position, count);
  position += count;
  return (ssize_t)count;
}

ssize_t __wrap_write(int fd, const void *buffer, size_t count) {
  if (fd != PARTITION_FD) return __real_write(fd, buffer, count);
  const unsigned char *bytes = buffer;
  if (count > NOR_SIZE - position) count = NOR_SIZE - position;
  for (size_t i = 0; i < count; ++i) nor_flash[position + i] &= bytes[i];
  position += count;
  return (ssize_t)count;
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  struct erase_info_user *range = va_arg(arguments, struct erase_info_user *);
  va_end(arguments);
  if (fd != PARTITION_FD) return __real_ioctl(fd, request, range);
  if (request == MEMERASE) {
    if (nor_fail_erase) {
      errno = EIO;
      return -1;
    }
    memset(nor_flash + range->start, 0xFF, range->length);
  }
  return 0;
}

int __wrap_close(int fd) { return fd == PARTITION_FD ? 0 : __real_close(fd); }
