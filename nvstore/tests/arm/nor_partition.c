/* A NOR /dev/mtd5 for the ARM tests, reached through the linker's --wrap of
 * open, read, write, ioctl, flock and close: an erase sets bytes to 0xFF, a
 * write can only clear bits. Other paths pass through.
 *
 * The flash lies in memory, where the device test sets the knobs of
 * nor_partition.h itself. With NOR_FLASH_FILE in the environment it is that
 * file instead (NOR_SIZE bytes, mapped shared), so that the processes of one
 * test (tool calls one after another, or two at once) meet the same flash,
 * and flock takes a real lock on the file. Knobs for the file, read at the
 * first open of the partition:
 *   NOR_WRITE_CHUNK=N      a write call programs at most N bytes, a page, and
 *                          returns that count
 *   NOR_CUT=N[:STYLE]      the power fails at the N-th erase or write call and
 *                          the process dies there. STYLE is "before" (the call
 *                          does nothing), "part" (the first 4 KiB of the erase
 *                          range erased, or the first half of the chunk
 *                          written; the default) or "bits" (every byte of the
 *                          erase range with only its high bits erased, or half
 *                          the chunk and then a byte with only some of its bits
 *                          programmed)
 *   NOR_ERASE_STALL_MS=N   an erase makes FILE.erasing and waits while it
 *                          exists, at most N ms: a test removes it to let the
 *                          erase go on
 *   NOR_FAIL_ERASE=1       erase requests fail with EIO
 *   NOR_ERASE_DOES_NOTHING=1
 *   NOR_NO_FILE_LOCKS=1    flock fails with ENOSYS, as on a kernel without
 *                          file locks
 *   NOR_LOG=PATH           every unlock, erase and write appended as a line:
 *                          "erase OFFSET LENGTH", "write OFFSET COUNT"
 *
 * It checks every request, as the host tests do: the partition opened with
 * O_RDWR or O_RDONLY (a descriptor only locked may add O_CLOEXEC), no second
 * descriptor opened while one that holds no lock is open, unlocked before it
 * is erased, only the first 128 KiB erased, only the two MTD requests, no
 * write or request through a read-only descriptor. With the flash in a file
 * (a tool that locks the partition) every read also needs a lock of this
 * process on the partition, and every unlock, erase and write an exclusive
 * one. Any other use ends the process at once with status 99 and the reason
 * on standard error. */
#define _GNU_SOURCE
#include "nor_partition.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The kernel's MTD requests (the C library has no kernel headers). */
struct erase_info_user {
  uint32_t start;
  uint32_t length;
};
#define MEMERASE _IOW('M', 2, struct erase_info_user)
#define MEMUNLOCK _IOW('M', 6, struct erase_info_user)
#define ERASE_LENGTH 0x20000
#define PART_ERASED 4096 /* what an erase cut off in its "part" style erased */

static unsigned char memory[NOR_SIZE];
unsigned char *nor_flash = memory;
size_t nor_end = NOR_SIZE;
size_t nor_read_limit;
int nor_fail_erase;
int nor_erase_does_nothing;

/* The flash in a file, and its knobs. */
static const char *backing;
static size_t write_chunk;       /* 0: a write programs all it is given */
static unsigned long cut_at;     /* 0: the power stays on */
static enum { CUT_BEFORE, CUT_PART, CUT_BITS } cut_style = CUT_PART;
static unsigned long erase_stall_ms;
static int no_file_locks;
static const char *log_path;
static unsigned long changes;    /* erase and write calls so far */

/* The open descriptors of the partition. */
#define MAX_DESCRIPTORS 8
static struct descriptor {
  int in_use;
  int fd;
  int flags;
  size_t position;
  int unlocked; /* MEMUNLOCK issued through it */
  int lock;     /* 0, LOCK_SH or LOCK_EX */
} descriptors[MAX_DESCRIPTORS];

int __real_open(const char *path, int flags, ...);
ssize_t __real_read(int fd, void *buffer, size_t count);
ssize_t __real_write(int fd, const void *buffer, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_flock(int fd, int operation);
int __real_close(int fd);

static void misuse(const char *what) {
  fprintf(stderr, "FAIL: the partition was %s\n", what);
  _exit(99);
}

static void setup_error(const char *what, const char *value) {
  fprintf(stderr, "FAIL: simulated flash: %s%s\n", what, value ? value : "");
  _exit(99);
}

static unsigned long number(const char *name, const char *text) {
  char *end;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || end == text || (*end != 0 && *end != ':')) setup_error(name, " is not a number");
  return value;
}

static void configure(void) {
  static int configured;
  if (configured) return;
  configured = 1;
  backing = getenv("NOR_FLASH_FILE");
  if (backing == NULL) return;
  const char *text;
  if ((text = getenv("NOR_WRITE_CHUNK")) != NULL) write_chunk = number("NOR_WRITE_CHUNK", text);
  if ((text = getenv("NOR_ERASE_STALL_MS")) != NULL) erase_stall_ms = number("NOR_ERASE_STALL_MS", text);
  if ((text = getenv("NOR_FAIL_ERASE")) != NULL) nor_fail_erase = strcmp(text, "1") == 0;
  if ((text = getenv("NOR_ERASE_DOES_NOTHING")) != NULL) nor_erase_does_nothing = strcmp(text, "1") == 0;
  if ((text = getenv("NOR_NO_FILE_LOCKS")) != NULL) no_file_locks = strcmp(text, "1") == 0;
  log_path = getenv("NOR_LOG");
  if ((text = getenv("NOR_CUT")) != NULL) {
    cut_at = number("NOR_CUT", text);
    const char *style = strchr(text, ':');
    if (style == NULL || strcmp(style, ":part") == 0)
      cut_style = CUT_PART;
    else if (strcmp(style, ":before") == 0)
      cut_style = CUT_BEFORE;
    else if (strcmp(style, ":bits") == 0)
      cut_style = CUT_BITS;
    else
      setup_error("NOR_CUT takes N, N:before, N:part or N:bits, not ", text);
  }
}

/* Maps the file the first time; false, with errno set, when it cannot be
 * opened (the partition is missing then). */
static int map_backing(void) {
  if (nor_flash != memory) return 1;
  const int fd = __real_open(backing, O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size != NOR_SIZE) setup_error("the file is not NOR_SIZE bytes: ", backing);
  void *mapped = mmap(NULL, NOR_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) setup_error("cannot map ", backing);
  __real_close(fd);
  nor_flash = mapped;
  return 1;
}

static struct descriptor *find(int fd) {
  for (int i = 0; i < MAX_DESCRIPTORS; ++i)
    if (descriptors[i].in_use && descriptors[i].fd == fd) return &descriptors[i];
  return NULL;
}

static int lock_held(int exclusive) {
  for (int i = 0; i < MAX_DESCRIPTORS; ++i)
    if (descriptors[i].in_use && (exclusive ? descriptors[i].lock == LOCK_EX : descriptors[i].lock != 0)) return 1;
  return 0;
}

/* A descriptor used for reading, writing or requests. */
static void check_io(const struct descriptor *d, int changes_flash) {
  if (d->flags != O_RDWR && d->flags != O_RDONLY)
    misuse("used through a descriptor opened with flags other than O_RDWR or O_RDONLY");
  if (backing != NULL && !lock_held(changes_flash))
    misuse(changes_flash ? "changed without an exclusive lock held on it" : "read without a lock held on it");
}

static void log_change(const char *what, size_t offset, size_t size) {
  if (log_path == NULL) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "%s %zu %zu\n", what, offset, size);
  const int fd = __real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || __real_write(fd, line, (size_t)n) != n) setup_error("cannot write NOR_LOG ", log_path);
  __real_close(fd);
}

static void program(size_t at, const unsigned char *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) nor_flash[at + i] &= bytes[i];
}

/* The power fails: nothing after this runs, as on the device. */
static void power_off(void) {
  kill(getpid(), SIGKILL);
  _exit(137);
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
  configure();
  const int mode = flags & ~O_CLOEXEC;
  if (mode != O_RDWR && mode != O_RDONLY) misuse("opened with flags other than O_RDWR or O_RDONLY (and O_CLOEXEC)");
  struct descriptor *free_slot = NULL;
  for (int i = MAX_DESCRIPTORS - 1; i >= 0; --i) {
    if (!descriptors[i].in_use)
      free_slot = &descriptors[i];
    else if (descriptors[i].lock == 0)
      misuse("opened while another of its descriptors, holding no lock, was open");
  }
  if (free_slot == NULL) misuse("opened more than 8 times at once");
  int fd = 1000 + (int)(free_slot - descriptors);
  if (backing != NULL) {
    if (!map_backing()) return -1;
    fd = __real_open(backing, O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) return -1;
  }
  *free_slot = (struct descriptor){1, fd, flags, 0, 0, 0};
  return fd;
}

ssize_t __wrap_read(int fd, void *buffer, size_t count) {
  struct descriptor *d = find(fd);
  if (d == NULL) return __real_read(fd, buffer, count);
  check_io(d, 0);
  const size_t left = d->position < nor_end ? nor_end - d->position : 0;
  if (count > left) count = left;
  if (nor_read_limit != 0 && count > nor_read_limit) count = nor_read_limit;
  memcpy(buffer, nor_flash + d->position, count);
  d->position += count;
  return (ssize_t)count;
}

ssize_t __wrap_write(int fd, const void *buffer, size_t count) {
  struct descriptor *d = find(fd);
  if (d == NULL) return __real_write(fd, buffer, count);
  check_io(d, 1);
  if (d->flags != O_RDWR) misuse("written through a read-only descriptor");
  const unsigned char *bytes = buffer;
  if (count > NOR_SIZE - d->position) count = NOR_SIZE - d->position;
  if (write_chunk != 0 && count > write_chunk) count = write_chunk;
  log_change("write", d->position, count);
  if (++changes == cut_at) {
    if (cut_style != CUT_BEFORE) program(d->position, bytes, count / 2);
    if (cut_style == CUT_BITS && count / 2 < count) {
      const size_t at = d->position + count / 2;
      nor_flash[at] &= bytes[count / 2] | 0x0F;
    }
    power_off();
  }
  program(d->position, bytes, count);
  d->position += count;
  return (ssize_t)count;
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  struct erase_info_user *range = va_arg(arguments, struct erase_info_user *);
  va_end(arguments);
  struct descriptor *d = find(fd);
  if (d == NULL) return __real_ioctl(fd, request, range);
  if (request != MEMUNLOCK && request != MEMERASE) misuse("sent a request other than MEMUNLOCK and MEMERASE");
  check_io(d, 1);
  if (d->flags != O_RDWR) misuse("sent an MTD request through a read-only descriptor");
  if (range->start != 0 || range->length != ERASE_LENGTH) misuse("asked for a range other than the first 128 KiB");
  if (request == MEMUNLOCK) {
    log_change("unlock", range->start, range->length);
    d->unlocked = 1;
    return 0;
  }
  if (!d->unlocked) misuse("erased without being unlocked first");
  log_change("erase", range->start, range->length);
  if (nor_fail_erase) {
    errno = EIO;
    return -1;
  }
  if (erase_stall_ms != 0) {
    char marker[4096];
    snprintf(marker, sizeof marker, "%s.erasing", backing);
    const int made = __real_open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made < 0) setup_error("cannot make ", marker);
    __real_close(made);
    const struct timespec pause = {0, 10 * 1000000L};
    for (unsigned long waited = 0; waited < erase_stall_ms && access(marker, F_OK) == 0; waited += 10)
      nanosleep(&pause, NULL);
    unlink(marker);
  }
  if (++changes == cut_at) {
    if (cut_style == CUT_PART) memset(nor_flash, 0xFF, PART_ERASED);
    if (cut_style == CUT_BITS)
      for (size_t i = 0; i < ERASE_LENGTH; ++i) nor_flash[i] |= 0xF0;
    power_off();
  }
  if (!nor_erase_does_nothing) memset(nor_flash, 0xFF, ERASE_LENGTH);
  return 0;
}

int __wrap_flock(int fd, int operation) {
  struct descriptor *d = find(fd);
  if (d == NULL) return __real_flock(fd, operation);
  if (no_file_locks) {
    errno = ENOSYS;
    return -1;
  }
  /* In memory there is one process, whose lock is always free. */
  if (backing != NULL && __real_flock(fd, operation) != 0) return -1;
  d->lock = (operation & ~LOCK_NB) == LOCK_UN ? 0 : operation & (LOCK_SH | LOCK_EX);
  return 0;
}

int __wrap_close(int fd) {
  struct descriptor *d = find(fd);
  if (d == NULL) {
    if (fd >= 1000 && fd < 1000 + MAX_DESCRIPTORS && backing == NULL) misuse("closed twice");
    return __real_close(fd);
  }
  d->in_use = 0;
  return backing != NULL ? __real_close(fd) : 0;
}
