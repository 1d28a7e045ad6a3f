/* The test VM's first program: it loads the kernel's flash drivers one
 * after another, points /dev/mtd5 at the partition each one makes, and runs
 * the library on it, every call a real system call, and the programs built
 * on it: the example device program and nvconfig, the tool on the unit.
 * Each case runs in a child process and is reported on the console as one
 * line, "nvtest PASS name" or "nvtest FAIL name: why", and the run ends with
 * "nvtest DONE N passed, N failed" before the machine powers off.
 *
 *   flash_test                  as /init: run the groups whose cases match the
 *                               pattern casefilter= on the kernel command line
 *   flash_test --list [PATTERN] the names of the cases PATTERN matches
 *   flash_test --modules [PATTERN]  the drivers their groups load
 *   flash_test --case NAME      run one case in this process (as the VM does
 *                               for builds that differ, such as one whose
 *                               erase requests do nothing)
 *
 * Every driver is loaded from /modules/NAME (one module path a line, the
 * driver last, its dependencies first) with the group's parameters; the
 * group's first case checks the geometry sysfs reports against the one its
 * name claims, its last that the driver unloads. It is built as a static
 * big-endian ARMv7 (BE8) program with the delivered ARM archive. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "crc32_bitwise.h"
#include "nvstore.h"

enum { kBlock = 8192, kEraseLength = 131072, kMaxErase = 262144, kMaxSteps = 8 };

/* The kernel's MTD erase request (the ARM runtime has no kernel headers). */
struct erase_range {
  uint32_t start;
  uint32_t length;
};
#define ERASE_REQUEST _IOW('M', 2, struct erase_range)

/* ---- Checks: each prints why it failed and makes the case return 1 ---- */

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "line %d: %s does not hold\n", __LINE__, #condition); \
      return 1;                                                            \
    }                                                                      \
  } while (0)

/* Reads up to `size` bytes of `path` into `buffer`; returns the count, or -1. */
static long read_file(const char *path, void *buffer, size_t size) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  size_t done = 0;
  ssize_t n = 0;
  while (done < size && (n = read(fd, (char *)buffer + done, size - done)) > 0) done += (size_t)n;
  close(fd);
  return n < 0 ? -1 : (long)done;
}

static unsigned char raw[kMaxErase];

/* The partition's first `size` bytes, read with plain system calls. */
static long read_flash(size_t size) { return read_file("/dev/mtd5", raw, size); }

/* Numbers are stored in the machine's byte order: big-endian on the device. */
static void put_word(unsigned char *at, uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (24 - 8 * i));
#else
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (8 * i));
#endif
}

static uint32_t get_word(const unsigned char *at) {
  uint32_t value = 0;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (int i = 0; i < 4; ++i) value = value << 8 | at[i];
#else
  for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
#endif
  return value;
}

static size_t slot_size(unsigned char type) {
  switch (type) {
    case 1: case 2: case 5: return 4;
    case 6: return 8;
    case 3: case 7: return 128;
    case 4: return 512;
    default: return 0;
  }
}

/* Where the record list of a well-formed block ends; *value_at is where the
 * value of `key` lies (0 when there is none). */
static size_t walk(const unsigned char *block, const char *key, size_t *value_at) {
  size_t at = 8;
  *value_at = 0;
  while (at < 8184 && block[at] != 0) {
    const size_t value = at + 4 + block[at + 1] + block[at + 3];
    if (strcmp((const char *)&block[at + 4], key) == 0) *value_at = value;
    at = value + slot_size(block[at]);
  }
  return at;
}

/* Of the partition under test, from sysfs: its erase block, its write
 * page, its MTD device, and what a save erases: the fixed 128 KiB where the
 * partition takes it, else the erase blocks that hold the block. */
static uint32_t erase_size, write_page, erase_extent;
static int mtd_index;

/* What a save must leave on flash: `expected` closed by its checksum and the
 * rest of the erase range erased. */
static int check_saved(unsigned char *expected) {
  put_word(expected + 8188, crc32_bitwise(expected, 8188));
  CHECK(read_flash(erase_extent) == (long)erase_extent);
  CHECK(memcmp(raw, expected, kBlock) == 0);
  for (size_t i = kBlock; i < erase_extent; ++i) CHECK(raw[i] == 0xFF);
  return 0;
}

/* Runs `call` with standard output going to a file; returns that output. */
static const char *captured(int (*call)(void), int *result) {
  static char text[4096];
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open("/tmp/captured", O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || file < 0 || dup2(file, STDOUT_FILENO) < 0) return "(could not capture standard output)";
  *result = call();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  const long n = read_file("/tmp/captured", text, sizeof text - 1);
  text[n < 0 ? 0 : n] = 0;
  return text;
}

/* ---- The cases ---- */

static unsigned char image[kBlock];

/* Writes IMAGE to the partition as a provisioning tool does: erase what a
 * save erases, write, read back. The last write page of that range is
 * programmed with zeros, so that a save erasing less leaves them behind. */
static int provision(const char *image_path) {
  static unsigned char marker[kBlock];
  const size_t marker_size = write_page < 16 ? 16 : write_page;
  CHECK(read_file(image_path, image, kBlock) == kBlock);
  CHECK(marker_size <= sizeof marker && erase_extent >= kBlock + marker_size);
  const int fd = open("/dev/mtd5", O_RDWR);
  CHECK(fd >= 0);
  struct erase_range range = {0, erase_extent};
  CHECK(ioctl(fd, ERASE_REQUEST, &range) == 0);
  size_t done = 0;
  ssize_t n = 0;
  while (done < kBlock && (n = write(fd, image + done, kBlock - done)) > 0) done += (size_t)n;
  CHECK(done == kBlock);
  memset(marker, 0, marker_size);
  CHECK(pwrite(fd, marker, marker_size, (off_t)(erase_extent - marker_size)) == (ssize_t)marker_size);
  CHECK(close(fd) == 0);
  CHECK(read_flash(erase_extent) == (long)erase_extent && memcmp(raw, image, kBlock) == 0);
  CHECK(raw[erase_extent - 1] == 0);
  return 0;
}

static int save(void) { return config_write(); }

/* Load, change, save; the raw erase range read back; then a second save that
 * turns a 0 bit back into 1 (boot_count 8 to 9), which needs a real erase. */
static int save_cycle(const char *clean_image) {
  static unsigned char expected[kBlock];
  CHECK(read_file(clean_image, expected, kBlock) == kBlock);
  CHECK(read_flash(kBlock) == kBlock && memcmp(raw, expected, kBlock) == 0);

  CHECK(config_init() == 0);
  char hostname[128];
  uint32_t boots = 0;
  CHECK(config_get("hostname", hostname) == 0 && strcmp(hostname, "unit-1") == 0);
  CHECK(config_get("boot_count", &boots) == 0 && boots == 7);
  boots = 8;
  CHECK(config_set("boot_count", &boots) == 0);
  CHECK(config_add("serial", 3, "SN-42") == 0);
  int result = -2;
  const char *printed = captured(save, &result);
  CHECK(strcmp(printed, "") == 0 && result == 0);

  size_t boots_at = 0;
  const size_t end = walk(expected, "boot_count", &boots_at);
  CHECK(boots_at != 0);
  put_word(expected + boots_at, 8);
  static const unsigned char serial[] = {3, 7, 0, 0, 's', 'e', 'r', 'i', 'a', 'l', 0, 'S', 'N', '-', '4', '2', 0};
  memcpy(expected + end, serial, sizeof serial);
  if (check_saved(expected) != 0) return 1;

  CHECK(config_init() == 0);
  char text[128];
  CHECK(config_get("serial", text) == 0 && strcmp(text, "SN-42") == 0);
  boots = 9;
  CHECK(config_set("boot_count", &boots) == 0);
  CHECK(config_set("serial", "XY") == 0);
  printed = captured(save, &result);
  CHECK(strcmp(printed, "") == 0 && result == 0);
  put_word(expected + boots_at, 9);
  memcpy(expected + end + 11, "XY", 3);
  return check_saved(expected);
}

/* A save that fails prints exactly MESSAGE and returns -1. */
static int save_fails_with(const char *message) {
  int result = 0;
  const char *printed = captured(save, &result);
  if (strcmp(printed, message) != 0) {
    fprintf(stderr, "printed \"%s\", not \"%s\"\n", printed, message);
    return 1;
  }
  CHECK(result == -1);
  return 0;
}

static int write_fails(const char *unused) {
  (void)unused;
  CHECK(config_init() == 0);
  return save_fails_with("Write configuration fail [5] !\n");
}

/* In a build whose erase requests do nothing, the save's read-back finds the
 * bits the missing erase left behind. */
static int verify_fails(const char *unused) {
  (void)unused;
  CHECK(config_init() == 0);
  uint32_t boots = 8;  /* 7 to 8 sets a bit that only an erase can set */
  CHECK(config_set("boot_count", &boots) == 0);
  return save_fails_with("Verify configuration fail !\n");
}

/* An empty block from `nvblock new` loads; a record is added and saved. */
static int load_and_save(const char *empty_image) {
  static unsigned char empty[kBlock];
  CHECK(read_file(empty_image, empty, kBlock) == kBlock);
  CHECK(read_flash(kBlock) == kBlock && memcmp(raw, empty, kBlock) == 0);
  CHECK(config_init() == 0);
  CHECK(config_type("hostname") == -1);
  CHECK(config_add("hostname", 3, "unit-9") == 0);
  CHECK(config_write() == 0);
  CHECK(config_init() == 0);
  char hostname[128];
  CHECK(config_get("hostname", hostname) == 0 && strcmp(hostname, "unit-9") == 0);
  return 0;
}

/* The example device program, run twice: the boot count on flash goes 1, 2. */
static int device_program(const char *program) {
  for (uint32_t expected = 1; expected <= 2; ++expected) {
    const pid_t pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
      execl(program, program, (char *)NULL);
      _exit(127);
    }
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s: run %u ended with status 0x%x\n", program, (unsigned)expected, (unsigned)status);
      return 1;
    }
    CHECK(read_flash(kBlock) == kBlock);
    size_t boots_at = 0;
    walk(raw, "boot_count", &boots_at);
    CHECK(boots_at != 0);
    if (get_word(raw + boots_at) != expected) {
      fprintf(stderr, "boot_count on flash is %u after run %u\n", (unsigned)get_word(raw + boots_at), (unsigned)expected);
      return 1;
    }
    CHECK(get_word(raw + 8188) == crc32_bitwise(raw, 8188));
  }
  return 0;
}

/* A block the workstation tool made, changed here; the host reads it back. */
static int change_boot_count(const char *value) {
  CHECK(config_init() == 0);
  char hostname[128];
  uint32_t boots = 0;
  CHECK(config_get("hostname", hostname) == 0 && strcmp(hostname, "unit-1") == 0);
  CHECK(config_get("boot_count", &boots) == 0 && boots == 7);
  boots = (uint32_t)strtoul(value, NULL, 10);
  CHECK(config_set("boot_count", &boots) == 0);
  CHECK(config_write() == 0);
  return 0;
}

/* ---- The tool on the unit, nvconfig: each call a process of its own ---- */

static const char kTool[] = "/bin/nvconfig";

/* Starts nvconfig with ARGS (a null-ended list), its standard output and
 * error going to /tmp/NAME.out and /tmp/NAME.err. */
static pid_t start_tool(const char *name, const char *const *args) {
  char out[64], err[64];
  snprintf(out, sizeof out, "/tmp/%s.out", name);
  snprintf(err, sizeof err, "/tmp/%s.err", name);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(126);
    const char *argv[16] = {kTool};
    for (int i = 0; i < 14 && args[i]; ++i) argv[i + 1] = args[i];
    execv(kTool, (char *const *)argv);
    _exit(127);
  }
  return pid;
}

/* Its exit status, or -1 when it did not exit. */
static int finish_tool(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

static int run_tool(const char *name, const char *const *args) { return finish_tool(start_tool(name, args)); }

/* What a call printed: /tmp/NAME.out or .err, as text. */
static const char *printed(const char *name, const char *stream) {
  static char text[2][16384];
  static int which;
  char path[64];
  snprintf(path, sizeof path, "/tmp/%s.%s", name, stream);
  char *buffer = text[which ^= 1];
  const long n = read_file(path, buffer, sizeof text[0] - 1);
  buffer[n < 0 ? 0 : n] = 0;
  return buffer;
}

/* The value word of KEY on flash, or a mismatch when it has none. */
static int flash_word_is(const char *key, uint32_t expected) {
  CHECK(read_flash(erase_extent) == (long)erase_extent);
  size_t at = 0;
  walk(raw, key, &at);
  CHECK(at != 0);
  CHECK(get_word(raw + at) == expected);
  CHECK(get_word(raw + 8188) == crc32_bitwise(raw, 8188));
  return 0;
}

/* show prints what the workstation's nvblock printed for the same image. */
static int tool_show(const char *expected_path) {
  static char expected[16384];
  const long n = read_file(expected_path, expected, sizeof expected - 1);
  CHECK(n > 0);
  expected[n] = 0;
  const char *const args[] = {"show", NULL};
  CHECK(run_tool("show", args) == 0);
  CHECK(strcmp(printed("show", "err"), "") == 0);
  if (strcmp(printed("show", "out"), expected) != 0) {
    fprintf(stderr, "show printed \"%s\", nvblock \"%s\"", printed("show", "out"), expected);
    return 1;
  }
  return 0;
}

/* A change and a new record, saved once; get reads them back. */
static int tool_set(const char *unused) {
  (void)unused;
  const char *const set[] = {"set", "boot_count=8", "serial:3=SN-42", NULL};
  CHECK(run_tool("set", set) == 0);
  CHECK(strcmp(printed("set", "err"), "") == 0);
  if (flash_word_is("boot_count", 8) != 0) return 1;
  for (size_t i = kBlock; i < erase_extent; ++i) CHECK(raw[i] == 0xFF);
  const char *const get[] = {"get", "serial", "boot_count", NULL};
  CHECK(run_tool("get", get) == 0);
  CHECK(strcmp(printed("get", "out"), "SN-42\n8\n") == 0);
  return 0;
}

/* While another process holds the partition's lock, a change waits for it,
 * and a call that waits only a second gives up "busy"; once the lock is
 * free, the change goes on. */
static int tool_waits_for_lock(const char *unused) {
  (void)unused;
  /* Close-on-exec: a lock belongs to the open file, which a child that
   * inherited it would hold as well. */
  const int held = open("/dev/mtd5", O_RDONLY | O_CLOEXEC);
  CHECK(held >= 0 && flock(held, LOCK_EX) == 0);
  const char *const set[] = {"set", "boot_count=9", NULL};
  const pid_t waiting = start_tool("waiting", set);
  CHECK(waiting > 0);
  /* It says that it waits, and does. */
  for (int i = 0; i < 500 && strstr(printed("waiting", "err"), "waiting up to 10 s") == NULL; ++i) usleep(10000);
  CHECK(strstr(printed("waiting", "err"), "waiting up to 10 s") != NULL);
  int status = 0;
  if (waitpid(waiting, &status, WNOHANG) != 0) {
    fprintf(stderr, "the change did not wait: status 0x%x, %s", (unsigned)status, printed("waiting", "err"));
    return 1;
  }
  if (flash_word_is("boot_count", 8) != 0) return 1;
  const char *const busy[] = {"get", "boot_count", "--wait", "1", NULL};
  CHECK(run_tool("busy", busy) == 2);
  CHECK(strstr(printed("busy", "err"), "/dev/mtd5 is busy") != NULL);
  CHECK(close(held) == 0);  /* the lock goes with it */
  const int waited = finish_tool(waiting);
  if (waited != 0) {
    fprintf(stderr, "the waiting change ended with %d: %s", waited, printed("waiting", "err"));
    return 1;
  }
  return flash_word_is("boot_count", 9);
}

/* backup copies the block as it lies on flash. */
static int tool_backup(const char *path) {
  static unsigned char copy[kBlock];
  const char *const args[] = {"backup", path, NULL};
  CHECK(run_tool("backup", args) == 0);
  CHECK(read_file(path, copy, sizeof copy) == kBlock);
  CHECK(read_flash(kBlock) == kBlock && memcmp(raw, copy, kBlock) == 0);
  return 0;
}

/* restore writes an image back byte for byte, and then the backup. */
static int tool_restore(const char *image_path) {
  static unsigned char expected[kBlock];
  for (int round = 0; round < 2; ++round) {
    const char *path = round == 0 ? image_path : "/tmp/backup.bin";
    CHECK(read_file(path, expected, kBlock) == kBlock);
    const char *const args[] = {"restore", path, NULL};
    CHECK(run_tool("restore", args) == 0);
    CHECK(read_flash(erase_extent) == (long)erase_extent);
    CHECK(memcmp(raw, expected, kBlock) == 0);
    for (size_t i = kBlock; i < erase_extent; ++i) CHECK(raw[i] == 0xFF);
  }
  return 0;
}

/* With /dev read-only and /dev/mtd5 the kernel's read-only node of the
 * partition, show, get, verify and backup work; set fails with a message
 * and exit 2, and the flash is as it was. In a mount namespace of the case's
 * own, so that nothing of it outlives the case. */
static int tool_read_only(const char *expected_path) {
  static unsigned char before[kMaxErase];
  CHECK(read_flash(erase_extent) == (long)erase_extent);
  memcpy(before, raw, erase_extent);
  char path[64], dev[32];
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%dro/dev", mtd_index);
  const long n = read_file(path, dev, sizeof dev - 1);
  unsigned major_number = 0, minor_number = 0;
  CHECK(n > 0 && (dev[n] = 0, sscanf(dev, "%u:%u", &major_number, &minor_number)) == 2);
  CHECK(mknod("/tmp/mtd5-read-only", S_IFCHR | 0600, makedev(major_number, minor_number)) == 0);
  CHECK(unshare(CLONE_NEWNS) == 0);
  CHECK(mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0);
  CHECK(mount("/tmp/mtd5-read-only", "/dev/mtd5", NULL, MS_BIND, NULL) == 0);
  CHECK(mount("/dev", "/dev", NULL, MS_BIND | MS_REC, NULL) == 0);
  CHECK(mount(NULL, "/dev", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL) == 0);
  /* Both hold: nothing can be made in /dev, and the node opens read-only only. */
  CHECK(mkdir("/dev/nvtest", 0700) != 0 && errno == EROFS);
  CHECK(open("/dev/mtd5", O_RDWR) < 0 && errno == EACCES);

  if (tool_show(expected_path) != 0) return 1;
  const char *const get[] = {"get", "hostname", "boot_count", NULL};
  CHECK(run_tool("get", get) == 0);
  CHECK(strcmp(printed("get", "out"), "unit-1\n7\n") == 0);
  const char *const verify[] = {"verify", NULL};
  CHECK(run_tool("verify", verify) == 0);
  if (tool_backup("/tmp/read-only-backup.bin") != 0) return 1;
  const char *const set[] = {"set", "boot_count=9", NULL};
  CHECK(run_tool("set", set) == 2);
  const char *message = printed("set", "err");
  if (strstr(message, "/dev/mtd5") == NULL) {
    fprintf(stderr, "set printed \"%s\", which does not name /dev/mtd5", message);
    return 1;
  }
  CHECK(read_flash(erase_extent) == (long)erase_extent);
  CHECK(memcmp(raw, before, erase_extent) == 0);
  return 0;
}

/* ---- The case list ---- */

struct step {
  const char *name;
  int (*run)(const char *argument);
  const char *argument;
  const char *program; /* run by this build of the test program instead */
};

struct group {
  const char *name;
  const char *module;
  const char *parameters;
  int mtd;              /* the driver's device that is the partition */
  uint32_t erase_size;  /* what the group's name claims */
  uint32_t write_size;
  struct step steps[kMaxSteps];
};

static const struct group groups[] = {
    {"mtdram-128k", "mtdram", "total_size=1024 erase_size=128", 0, 131072, 1,
     {{"provision", provision, "/images/clean.bin", 0}, {"save-cycle", save_cycle, "/images/clean.bin", 0}}},
    {"nandsim-2k-page", "nandsim", "id_bytes=0x20,0xaa,0x00,0x15", 0, 131072, 2048,
     {{"provision", provision, "/images/clean.bin", 0}, {"save-cycle", save_cycle, "/images/clean.bin", 0}}},
    /* The second of three partitions: 16 blocks from 16 KiB on. */
    {"nandsim-512-page-partition", "nandsim", "parts=1,16", 1, 16384, 512,
     {{"provision", provision, "/images/clean.bin", 0}, {"save-cycle", save_cycle, "/images/clean.bin", 0}}},
    /* Partitions that refuse the fixed 128 KiB range: the save unlocks and
     * erases by their geometry, the whole first 256 KiB erase block, or the
     * whole 64 KiB partition. */
    {"mtdram-256k-erase", "mtdram", "total_size=1024 erase_size=256", 0, 262144, 1,
     {{"provision", provision, "/images/clean.bin", 0}, {"save-cycle", save_cycle, "/images/clean.bin", 0},
      {"provision-unit", provision, "/images/unit.bin", 0}, {"nvconfig-set", tool_set, "", 0}}},
    {"mtdram-64k-partition", "mtdram", "total_size=64 erase_size=64", 0, 65536, 1,
     {{"provision", provision, "/images/clean.bin", 0}, {"save-cycle", save_cycle, "/images/clean.bin", 0},
      {"provision-unit", provision, "/images/unit.bin", 0}, {"nvconfig-set", tool_set, "", 0}}},
    /* Page 0 fails its first program operation. */
    {"nandsim-weak-page", "nandsim", "weakpages=0:0", 0, 16384, 512,
     {{"write-fails", write_fails, "", 0}}},
    {"nandsim-skipped-erase", "nandsim", "", 0, 16384, 512,
     {{"provision", provision, "/images/clean.bin", 0},
      {"verify-fails", verify_fails, "", "/bin/flash_test_no_erase"}}},
    {"mtdram-nvblock-new", "mtdram", "total_size=1024 erase_size=128", 0, 131072, 1,
     {{"provision", provision, "/images/empty.bin", 0}, {"load-and-save", load_and_save, "/images/empty.bin", 0},
      {"device-program", device_program, "/bin/device_program", 0}}},
    /* The tool on the unit, on an image the workstation's nvblock made. */
    {"mtdram-nvconfig", "mtdram", "total_size=1024 erase_size=128", 0, 131072, 1,
     {{"provision", provision, "/images/unit.bin", 0}, {"nvconfig-show", tool_show, "/images/unit.env", 0},
      {"nvconfig-set", tool_set, "", 0}, {"nvconfig-waits-for-lock", tool_waits_for_lock, "", 0},
      {"nvconfig-backup", tool_backup, "/tmp/backup.bin", 0}, {"nvconfig-restore", tool_restore, "/images/unit.bin", 0}}},
    {"mtdram-read-only", "mtdram", "total_size=1024 erase_size=128", 0, 131072, 1,
     {{"provision", provision, "/images/unit.bin", 0}, {"nvconfig-reads-only", tool_read_only, "/images/unit.env", 0}}},
    /* The disk holds an image the host made and reads back after the run. */
    {"block2mtd", "block2mtd", "block2mtd=/dev/vda,128KiB", 0, 131072, 1,
     {{"change-boot-count", change_boot_count, "1234", 0}}},
};
enum { kGroups = sizeof groups / sizeof groups[0] };

static int matches(const char *pattern, const char *group, const char *step) {
  char name[128];
  snprintf(name, sizeof name, "%s/%s", group, step);
  return fnmatch(pattern, name, 0) == 0;
}

/* Each group's cases: "load", its steps, "unload". */
static int group_selected(const char *pattern, const struct group *g) {
  if (matches(pattern, g->name, "load") || matches(pattern, g->name, "unload")) return 1;
  for (const struct step *s = g->steps; s < g->steps + kMaxSteps && s->name; ++s)
    if (matches(pattern, g->name, s->name)) return 1;
  return 0;
}

static void list(const char *pattern) {
  for (const struct group *g = groups; g < groups + kGroups; ++g) {
    if (!group_selected(pattern, g)) continue;
    printf("%s/load\n", g->name);
    for (const struct step *s = g->steps; s < g->steps + kMaxSteps && s->name; ++s) printf("%s/%s\n", g->name, s->name);
    printf("%s/unload\n", g->name);
  }
}

/* The drivers the selected groups load, each once. */
static void modules(const char *pattern) {
  for (const struct group *g = groups; g < groups + kGroups; ++g) {
    if (!group_selected(pattern, g)) continue;
    int seen = 0;
    for (const struct group *h = groups; h < g && !seen; ++h)
      seen = group_selected(pattern, h) && strcmp(h->module, g->module) == 0;
    if (!seen) printf("%s\n", g->module);
  }
}

static int run_by_name(const char *name) {
  for (const struct group *g = groups; g < groups + kGroups; ++g)
    for (const struct step *s = g->steps; s < g->steps + kMaxSteps && s->name; ++s)
      if (matches(name, g->name, s->name)) return s->run(s->argument);
  fprintf(stderr, "no case %s\n", name);
  return 2;
}

/* ---- Running as the VM's /init ---- */

static int passed, failed;

static void say(const char *text) {
  size_t done = 0;
  const size_t size = strlen(text);
  while (done < size) {
    const ssize_t n = write(STDOUT_FILENO, text + done, size - done);
    if (n <= 0) return;
    done += (size_t)n;
  }
}

static void report(const char *group, const char *step, const char *why) {
  char line[600];
  if (why == NULL) {
    snprintf(line, sizeof line, "nvtest PASS %s/%s\n", group, step);
    ++passed;
  } else {
    snprintf(line, sizeof line, "nvtest FAIL %s/%s: %s\n", group, step, why);
    ++failed;
  }
  say(line);
}

static char why[400];

/* Reads a sysfs number. */
static long sysfs_number(const char *path) {
  char text[32];
  const long n = read_file(path, text, sizeof text - 1);
  if (n <= 0) return -1;
  text[n] = 0;
  return strtol(text, NULL, 10);
}

/* Loads MODULE's dependencies (already loaded is fine) and then MODULE itself
 * with PARAMETERS; when FRESH, MODULE must not be loaded already (a driver
 * left over from an earlier group would keep its old parameters). Fills `why`
 * on failure. */
static int load_module(const char *module, const char *parameters, int fresh) {
  char list_path[128], text[4096];
  snprintf(list_path, sizeof list_path, "/modules/%s", module);
  const long n = read_file(list_path, text, sizeof text - 1);
  if (n <= 0) {
    snprintf(why, sizeof why, "no module list %s", list_path);
    return -1;
  }
  text[n] = 0;
  char *paths[64];
  int count = 0;
  char *save_point = NULL;
  for (char *path = strtok_r(text, "\n", &save_point); path && count < 64; path = strtok_r(NULL, "\n", &save_point))
    paths[count++] = path;
  for (int i = 0; i < count; ++i) {
    const int last = i == count - 1;
    const int fd = open(paths[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      snprintf(why, sizeof why, "cannot open %s: %s", paths[i], strerror(errno));
      return -1;
    }
    const long result = syscall(SYS_finit_module, fd, last ? parameters : "", 0);
    const int error = errno;
    close(fd);
    if (result != 0 && !(error == EEXIST && !(last && fresh))) {
      snprintf(why, sizeof why, "loading %s: %s", paths[i], strerror(error));
      return -1;
    }
  }
  return 0;
}

/* Makes /dev/mtd5 the node of MTD device INDEX. Fills `why` on failure. */
static int point_mtd5_at(int index) {
  char path[64], dev[32];
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/dev", index);
  const long n = read_file(path, dev, sizeof dev - 1);
  unsigned major_number = 0, minor_number = 0;
  if (n <= 0 || (dev[n] = 0, sscanf(dev, "%u:%u", &major_number, &minor_number)) != 2) {
    snprintf(why, sizeof why, "cannot read %s", path);
    return -1;
  }
  unlink("/dev/mtd5");
  if (mknod("/dev/mtd5", S_IFCHR | 0600, makedev(major_number, minor_number)) != 0) {
    snprintf(why, sizeof why, "mknod /dev/mtd5: %s", strerror(errno));
    return -1;
  }
  return 0;
}

/* Loads the group's driver and checks that its device has the geometry the
 * group's name claims; /dev/mtd5 then names that device. */
static int load_group(const struct group *g) {
  char path[128];
  /* The devices must be the ones this load makes, none left over. */
  if (access("/sys/class/mtd/mtd0", F_OK) == 0) {
    snprintf(why, sizeof why, "an MTD device exists before %s is loaded", g->module);
    return -1;
  }
  if (load_module(g->module, g->parameters, 1) != 0) return -1;
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/erasesize", g->mtd);
  const long erase = sysfs_number(path);
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/writesize", g->mtd);
  const long write_size = sysfs_number(path);
  if (erase != (long)g->erase_size || write_size != (long)g->write_size) {
    snprintf(why, sizeof why, "mtd%d has erasesize %ld and writesize %ld, the case needs %lu and %lu", g->mtd,
             erase, write_size, (unsigned long)g->erase_size, (unsigned long)g->write_size);
    return -1;
  }
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/size", g->mtd);
  const long size = sysfs_number(path);
  if (point_mtd5_at(g->mtd) != 0) return -1;
  erase_size = g->erase_size;
  write_page = g->write_size;
  mtd_index = g->mtd;
  erase_extent = erase_size > kEraseLength ? erase_size : kEraseLength;
  if (size > 0 && (long)erase_extent > size) erase_extent = (uint32_t)size;
  if (erase_extent > kMaxErase) {
    snprintf(why, sizeof why, "a save erases %lu bytes, more than the test reads", (unsigned long)erase_extent);
    return -1;
  }
  return 0;
}

static int unload_group(const struct group *g) {
  unlink("/dev/mtd5");
  if (syscall(SYS_delete_module, g->module, O_NONBLOCK) != 0) {
    snprintf(why, sizeof why, "unloading %s: %s", g->module, strerror(errno));
    return -1;
  }
  char path[128];
  snprintf(path, sizeof path, "/sys/module/%s", g->module);
  if (access(path, F_OK) == 0) {
    snprintf(why, sizeof why, "%s is still loaded", g->module);
    return -1;
  }
  return 0;
}

/* Runs one step in a child, which runs it itself or executes the build the
 * step names; fills `why` with its output when it fails. */
static int run_step(const struct group *g, const struct step *s) {
  const int out = open("/tmp/case.out", O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (out < 0) {
    snprintf(why, sizeof why, "cannot open /tmp/case.out: %s", strerror(errno));
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (s->program) {
      char name[128];
      snprintf(name, sizeof name, "%s/%s", g->name, s->name);
      execl(s->program, s->program, "--case", name, (char *)NULL);
      fprintf(stderr, "cannot run %s: %s\n", s->program, strerror(errno));
      _exit(127);
    }
    fflush(stdout);
    _exit(s->run(s->argument));
  }
  int status = 0;
  const int waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  char output[300] = "";
  const long n = pread(out, output, sizeof output - 1, 0);
  close(out);
  output[n < 0 ? 0 : n] = 0;
  for (char *c = output; *c; ++c)
    if (*c == '\n') *c = ' ';
  if (waited && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (!waited)
    snprintf(why, sizeof why, "could not run the case");
  else if (WIFSIGNALED(status))
    snprintf(why, sizeof why, "killed by signal %d; %s", WTERMSIG(status), output);
  else
    snprintf(why, sizeof why, "exit status %d; %s", WEXITSTATUS(status), output);
  return -1;
}

static void run_group(const char *pattern, const struct group *g) {
  if (!group_selected(pattern, g)) return;
  const int loaded = load_group(g) == 0;
  report(g->name, "load", loaded ? NULL : why);
  for (const struct step *s = g->steps; s < g->steps + kMaxSteps && s->name; ++s) {
    if (!loaded)
      report(g->name, s->name, "not run: the driver did not load");
    else
      report(g->name, s->name, run_step(g, s) == 0 ? NULL : why);
  }
  /* Unloaded even when the load half failed, so the next group starts clean. */
  report(g->name, "unload", unload_group(g) == 0 ? NULL : why);
}

/* ---- Serving the host, for the power cuts: nvserve=1 ----
 *
 * The host drives the machine through the console, a command a line; each
 * is answered with one line, "nvpc ok", "nvpc fail WHY", or as said below.
 * A program's output is passed on as it comes, each line as "nvpc | LINE",
 * so that what a program said before a power cut reaches the host; its end
 * as "nvpc exit STATUS ms MILLISECONDS". A program that never ends (nvcut
 * waiting for the machine to be killed) is never answered.
 *   load MODULE [PARAMETER...]   loads a driver from /modules/MODULE
 *   flash INDEX                  /dev/mtd5 is MTD device INDEX from now on
 *   mount DEVICE DIRECTORY TYPE  mounts a file system
 *   umount DIRECTORY             unmounts it
 *   exists PATH                  "nvpc yes" or "nvpc no": whether PATH is
 *                                there (a link is not followed)
 *   run PROGRAM [ARGUMENT...]    runs it, said with "nvpc started" first
 *   spawn TAG PROGRAM [ARG...]   runs it beside the commands that follow,
 *                                its lines "nvpc TAG started", "nvpc TAG |
 *                                LINE" and "nvpc TAG exit ...": so two
 *                                programs run side by side
 *   off                          syncs and powers off */

enum { kMaxWords = 16, kMaxTag = 32 };

static double milliseconds_since(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) * 1e3 + (double)(now.tv_nsec - start->tv_nsec) / 1e6;
}

/* One console line, from FORMAT, in one write, so that the lines of
 * programs run side by side never mix. */
static void say_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say_line(const char *format, ...) {
  char line[1200];
  va_list arguments;
  va_start(arguments, format);
  const int n = vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  const size_t size = n < 0 ? 0 : (size_t)n < sizeof line - 1 ? (size_t)n : sizeof line - 2;
  line[size] = '\n';
  line[size + 1] = 0;
  say(line);
}

/* Runs PROGRAM (words[0]) with its output on a pipe, says each line as it
 * comes after PREFIX ("nvpc" or "nvpc TAG"), and then how it ended. */
static void relay_run(const char *prefix, char **words) {
  char text[1024];
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    say_line("nvpc fail pipe: %s", strerror(errno));
    return;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid == 0) {
    /* The console is the host's commands: a program never reads it. */
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) dup2(nothing, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execv(words[0], words);
    fprintf(stderr, "cannot run %s: %s\n", words[0], strerror(errno));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    say_line("nvpc fail could not run %s: %s", words[0], strerror(errno));
    return;
  }
  say_line("%s started", prefix);
  size_t held = 0;
  for (;;) {
    const ssize_t n = read(out[0], text + held, sizeof text - 1 - held);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) held += (size_t)n;
    /* Each whole line; a line longer than the buffer in pieces. */
    size_t from = 0;
    for (size_t i = 0; i < held; ++i) {
      if (text[i] != '\n') continue;
      text[i] = 0;
      say_line("%s | %s", prefix, text + from);
      from = i + 1;
    }
    memmove(text, text + from, held - from);
    held -= from;
    if (held > 0 && (n <= 0 || held == sizeof text - 1)) {
      text[held] = 0;
      say_line("%s | %s", prefix, text);
      held = 0;
    }
    if (n <= 0) break;
  }
  close(out[0]);
  int status = 0;
  const int waited = waitpid(pid, &status, 0) == pid;
  const double ms = milliseconds_since(&start);
  if (!waited) {
    say_line("nvpc fail could not wait for %s", words[0]);
    return;
  }
  say_line("%s exit %d ms %.3f", prefix, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ms);
}

/* spawn: the program's run in a process of its own, which the serving
 * process reaps when it has ended. */
static void spawn_run(const char *tag, char **words) {
  char prefix[kMaxTag + 8];
  if (strlen(tag) > kMaxTag) {
    say_line("nvpc fail a tag is at most %d characters", kMaxTag);
    return;
  }
  snprintf(prefix, sizeof prefix, "nvpc %s", tag);
  const pid_t pid = fork();
  if (pid == 0) {
    relay_run(prefix, words);
    _exit(0);
  }
  if (pid < 0) say_line("nvpc fail could not spawn %s: %s", words[0], strerror(errno));
}

static void serve_command(char **words, int count) {
  char text[256] = "";
  if (strcmp(words[0], "load") == 0 && count >= 2) {
    for (int i = 2; i < count; ++i) {
      strncat(text, words[i], sizeof text - strlen(text) - 2);
      strcat(text, " ");
    }
    if (load_module(words[1], text, 1) != 0) {
      say("nvpc fail ");
      say(why);
      say("\n");
      return;
    }
  } else if (strcmp(words[0], "flash") == 0 && count == 2) {
    if (point_mtd5_at(atoi(words[1])) != 0) {
      say("nvpc fail ");
      say(why);
      say("\n");
      return;
    }
  } else if (strcmp(words[0], "mount") == 0 && count == 4) {
    mkdir(words[2], 0755);
    if (mount(words[1], words[2], words[3], 0, NULL) != 0) {
      snprintf(text, sizeof text, "nvpc fail mount %s: %s\n", words[2], strerror(errno));
      say(text);
      return;
    }
  } else if (strcmp(words[0], "umount") == 0 && count == 2) {
    if (umount(words[1]) != 0) {
      snprintf(text, sizeof text, "nvpc fail umount %s: %s\n", words[1], strerror(errno));
      say(text);
      return;
    }
  } else if (strcmp(words[0], "exists") == 0 && count == 2) {
    struct stat st;
    say(lstat(words[1], &st) == 0 ? "nvpc yes\n" : "nvpc no\n");
    return;
  } else if (strcmp(words[0], "run") == 0 && count >= 2) {
    relay_run("nvpc", words + 1);
    return;
  } else if (strcmp(words[0], "spawn") == 0 && count >= 3) {
    spawn_run(words[1], words + 2);
    return;
  } else if (strcmp(words[0], "off") == 0 && count == 1) {
    sync();
    say("nvpc ok\n");
    reboot(RB_POWER_OFF);
  } else {
    say("nvpc fail no such command\n");
    return;
  }
  say("nvpc ok\n");
}

static void serve(void) {
  struct termios terminal;
  if (tcgetattr(STDIN_FILENO, &terminal) == 0) {
    terminal.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
  }
  say("nvpc ready\n");
  static char line[1024];
  for (;;) {
    size_t size = 0;
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
      if (size < sizeof line - 1) line[size++] = c;
    line[size] = 0;
    char *words[kMaxWords + 1];
    int count = 0;
    char *save_point = NULL;
    for (char *word = strtok_r(line, " \t\r", &save_point); word && count < kMaxWords;
         word = strtok_r(NULL, " \t\r", &save_point))
      words[count++] = word;
    words[count] = NULL;
    while (waitpid(-1, NULL, WNOHANG) > 0) {
      /* a spawned program's run that has ended */
    }
    if (count > 0) serve_command(words, count);
  }
}

static void as_init(void) {
  mkdir("/dev", 0755);
  mount("dev", "/dev", "devtmpfs", 0, NULL);
  const int console = open("/dev/console", O_RDWR);
  if (console >= 0) {
    dup2(console, STDIN_FILENO);
    dup2(console, STDOUT_FILENO);
    dup2(console, STDERR_FILENO);
    if (console > STDERR_FILENO) close(console);
  }
  mkdir("/proc", 0755);
  mkdir("/sys", 0755);
  mkdir("/tmp", 01777);
  if (mount("proc", "/proc", "proc", 0, NULL) != 0 || mount("sys", "/sys", "sysfs", 0, NULL) != 0)
    say("nvtest cannot mount /proc and /sys\n");

  /* What the machine needs for its disk, and then the disk itself. */
  if (access("/modules/boot", F_OK) == 0 && load_module("boot", "", 0) != 0) {
    say("nvtest boot modules: ");
    say(why);
    say("\n");
  }
  for (int i = 0; i < 50 && access("/dev/vda", F_OK) != 0; ++i) usleep(100000);

  if (getenv("nvserve") != NULL) serve();
  const char *pattern = getenv("casefilter");
  if (pattern == NULL || *pattern == 0) pattern = "*";
  for (const struct group *g = groups; g < groups + kGroups; ++g) run_group(pattern, g);
  sync();
  char line[80];
  snprintf(line, sizeof line, "nvtest DONE %d passed, %d failed\n", passed, failed);
  say(line);
  reboot(RB_POWER_OFF);
}

int main(int argc, char **argv) {
  if (getpid() == 1) {
    as_init();
    for (;;) pause();
  }
  if (argc >= 2 && strcmp(argv[1], "--list") == 0) {
    list(argc >= 3 ? argv[2] : "*");
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--modules") == 0) {
    modules(argc >= 3 ? argv[2] : "*");
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--case") == 0) return run_by_name(argv[2]);
  fprintf(stderr, "usage: flash_test [--list [PATTERN] | --modules [PATTERN] | --case NAME]\n");
  return 2;
}
