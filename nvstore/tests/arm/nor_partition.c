/* An in-memory NOR /dev/mtd5 for the device test, reached through the
 * linker's --wrap of open, read, write, ioctl and close: an erase sets
 * bytes to 0xFF, a write can only clear bits. Other paths pass through.
 *
 * It also checks how the library uses the partition, as the host tests do:
 * opened read-write (read-only for reading it back), unlocked before it is
 * erased, only the first 128 KiB erased, only the two MTD requests, and no
 * write or request through a read-only descriptor. Any
 * other use ends the test at once with the reason on standard error. */
#include "nor_partition.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* The kernel's MTD requests (the C library has no kernel headers). */
struct erase_info_user {
  uint32_t start;
  uint32_t length;
};
#define MEMERASE _IOW('M', 2, struct erase_info_user)
#define MEMUNLOCK _IOW('M', 6, struct erase_info_user)
#define ERASE_LENGTH 0x20000

#define PARTITION_FD 1000

unsigned char nor_flash[NOR_SIZE];
size_t nor_end = NOR_SIZE;
size_t nor_read_limit;
int nor_fail_erase;
int nor_erase_does_nothing;

static int is_open;
static int is_writable;
static int unlocked; /* since the partition was opened */
static size_t position;

int __real_open(const char *path, int flags, ...);
ssize_t __real_read(int fd, void *buffer, size_t count);
ssize_t __real_write(int fd, const void *buffer, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_close(int fd);

static void misuse(const char *what) {
  fprintf(stderr, "FAIL: the library %s\n", what);
  _exit(1);
}

int __wrap_open(const char *path, int flags, ...) {
  if (strcmp(path, "/dev/mtd5") != 0) {
    /* A mode was passed only where the flags need one. */
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
      va_list arguments;
      va_start(arguments, flags);
      const mode_t mode = va_arg(arguments, mode_t);
      va_end(arguments);
      return __real_open(path, flags, mode);
    }
    return __real_open(path, flags);
  }
  if (flags != O_RDWR && flags != O_RDONLY) misuse("opened the partition with flags other than O_RDWR or O_RDONLY");
  if (is_open) misuse("opened the partition twice");
  is_open = 1;
  is_writable = flags == O_RDWR;
  unlocked = 0;
  position = 0;
  return PARTITION_FD;
}

ssize_t __wrap_read(int fd, void *buffer, size_t count) {
  if (fd != PARTITION_FD) return __real_read(fd, buffer, count);
  const size_t left = position < nor_end ? nor_end - position : 0;
  if (count > left) count = left;
  if (nor_read_limit != 0 && count > nor_read_limit) count = nor_read_limit;
  memcpy(buffer, nor_flash + position, count);
  position += count;
  return (ssize_t)count;
}

ssize_t __wrap_write(int fd, const void *buffer, size_t count) {
  if (fd != PARTITION_FD) return __real_write(fd, buffer, count);
  if (!is_writable) misuse("wrote through a read-only descriptor");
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
  if (request != MEMUNLOCK && request != MEMERASE) misuse("made a request other than MEMUNLOCK and MEMERASE");
  if (!is_writable) misuse("made an MTD request through a read-only descriptor");
  if (range->start != 0 || range->length != ERASE_LENGTH) misuse("asked for a range other than the first 128 KiB");
  if (request == MEMUNLOCK) {
    unlocked = 1;
    return 0;
  }
  if (!unlocked) misuse("erased the partition without unlocking it first");
  if (nor_fail_erase) {
    errno = EIO;
    return -1;
  }
  if (!nor_erase_does_nothing) memset(nor_flash, 0xFF, ERASE_LENGTH);
  return 0;
}

int __wrap_close(int fd) {
  if (fd != PARTITION_FD) return __real_close(fd);
  if (!is_open) misuse("closed the partition twice");
  is_open = 0;
  return 0;
}
