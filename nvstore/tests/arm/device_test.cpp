/* The delivered device library, run on big-endian ARM: what only the real
 * instruction set and byte order show. Its system calls on /dev/mtd5 reach
 * the simulated flash; its journal is a directory of this machine, reached
 * through the delivered runtime's own calls. Prints each failed check and a
 * last line "arm: N passed, N failed"; with --bench, the time a save takes
 * with and without the journal instead. Heap-free C++, linked with the C
 * runtime only. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "nvstore.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/crc32_bitwise.h"
#include "nvstore/tests/support/mtd_syscalls.h"

// These count the checks that held and those that failed; main prints both and exits nonzero on
// any failure.
static int passed, failed;

// Counts the outcome and, on a failure, prints the source line and the condition's text; the
// do-while makes the macro act as one statement after an if.
#define CHECK(condition)                                             \
  do {                                                               \
    if (condition) {                                                 \
      ++passed;                                                      \
    } else {                                                         \
      ++failed;                                                      \
      printf("FAIL line %d: %s\n", __LINE__, #condition);            \
    }                                                                \
  } while (0)

/* Header, records and trailer as bytes. The values sit at unaligned
 * offsets; numbers are stored big-endian, as on the device. */
static const unsigned char kHeader[8] = {'H', 'D', 'R', 1, 2, 3, 4, 5};
static const unsigned char kRecords[] = {
    /* 8: type 2 "n", value at 14 */
    2, 2, 0, 0, 'n', 0, 0x12, 0x34, 0x56, 0x78,
    /* 18: type 1 "ab", enable sense 1, enable key "E", value at 26 */
    1, 3, 1, 1, 'a', 'b', 0, 'E', 0xDE, 0xAD, 0xBE, 0xEF,
    /* 30: type 5 "cc", value at 37 */
    5, 3, 0, 0, 'c', 'c', 0, 0x00, 0x00, 0x01, 0x2C,
    /* 41: type 6 "mac", value at 49 */
    6, 4, 0, 0, 'm', 'a', 'c', 0, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0xFF, 0xFF,
    /* 57: type 3 "t", 128-byte slot at 63 */
    3, 2, 0, 0, 't', 0, 'a', 'b', 'c', 0};
// These are offsets in the block. "t" starts at 57 with a two-byte key field, so its value is at
// 57+4+2 = 63, and its 128-byte slot ends at 191, where the type 7 record starts; the list ends at
// 852.
enum { kTextSlot = 63, kType7At = 191, kEnd = 852 };
static const unsigned char kMoreRecords[] = {
    /* 191: type 7 "t7", slot at 198; 326: type 4 "t4", slot at 333 */
    7, 3, 0, 0, 't', '7', 0, 's', 'e', 'v', 'e', 'n', 0};
// Placed at 326, where "t7"'s 128-byte slot from 198 ends; its key field ends at 333 and its
// 512-byte slot at 845, where type 9 follows.
static const unsigned char kType4[] = {4, 3, 0, 0, 't', '4', 0, 'f', 'o', 'u', 'r', 0};
/* 845: type 9 "zz", no value; the list ends at 852 */
static const unsigned char kType9[] = {9, 3, 0, 0, 'z', 'z', 0};
static const unsigned char kTrailer[4] = {'T', 'R', 'L', 'R'};

// Two erase units of the 0x20000 bytes that partition gives the simulator.
enum { kFlashSize = 0x40000 };
static unsigned char flash_bytes[kFlashSize];
alignas(test_support::SimulatedFlash) static unsigned char flash_room[sizeof(test_support::SimulatedFlash)];

/* A fresh partition of `size` bytes, without faults, as it was left. */
static test_support::SimulatedFlash& partition(uint32_t size) {
  // Built with placement new in static storage over the same bytes each time, so the flash
  // contents carry over, and attached so the runtime's calls on /dev/mtd5 reach it.
  auto* flash = new (flash_room) test_support::SimulatedFlash(flash_bytes, {size, 0x20000});
  mtd_syscalls::attach(*flash);
  return *flash;
}

// All of the flash reads as erased, then the block area is zeroed so unused slot bytes and the
// space after the list hold zeros. The checksum word is filler: the loads below succeed over it,
// and only the word a save writes is compared.
static void put_block_on_flash(void) {
  partition(kFlashSize);
  memset(flash_bytes, 0xFF, kFlashSize);
  memset(flash_bytes, 0, 8192);
  memcpy(flash_bytes, kHeader, sizeof kHeader);
  memcpy(flash_bytes + 8, kRecords, sizeof kRecords);
  memcpy(flash_bytes + kType7At, kMoreRecords, sizeof kMoreRecords);
  memcpy(flash_bytes + 326, kType4, sizeof kType4);
  memcpy(flash_bytes + 845, kType9, sizeof kType9);
  memcpy(flash_bytes + 8184, kTrailer, sizeof kTrailer);
  memset(flash_bytes + 8188, 0x11, 4);
}

// Reads the stored checksum word, which is big-endian whatever the host order.
static uint32_t big_endian_word(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* What `call` prints on standard output. */
static const char* captured(void (*call)(void)) {
  // Static so the text outlives the call; output past 4095 bytes is cut off.
  static char text[4096];
  // Flushed before so earlier buffered output is not caught, and again after the call so all of
  // its output reaches the file before descriptor 1 is restored.
  fflush(stdout);
  FILE *file = tmpfile();
  const int saved = dup(1);
  dup2(fileno(file), 1);
  call();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  rewind(file);
  const size_t n = fread(text, 1, sizeof text - 1, file);
  text[n] = 0;
  fclose(file);
  return text;
}

// These results are kept in globals because captured takes a function without arguments.
static int write_result, init_result;
static void dump(void) { config_dumpall(); }
static void save(void) { write_result = config_write(); }
static void load(void) {
  errno = EBUSY; /* stale: a load that meets the end of the data prints 0 */
  init_result = config_init();
}

static void checksum_and_byte_order_helpers(void) {
  // The expected CRC-32 values of two short texts.
  CHECK(cyg_crc32("123456789", 9) == 0x2DFD2D88u);
  CHECK(cyg_crc32("abc", 3) == 0xCA6598D0u);
  // Accumulating "def" onto the CRC of "abc" must equal one pass over "abcdef".
  CHECK(cyg_crc32_accumulate(cyg_crc32("abc", 3), "def", 3) == cyg_crc32("abcdef", 6));
  // A zero length gives 0, and a negative one leaves the running value unchanged.
  CHECK(cyg_crc32("abc", 0) == 0 && cyg_crc32_accumulate(7, "abc", -1) == 7);
  CHECK(swab16(0x1234) == 0x3412);
  CHECK(swab32(0x12345678u) == 0x78563412u);
}

static void values_of_every_type(void) {
  put_block_on_flash();
  CHECK(config_init() == 0);
  uint32_t word = 0;
  // Big-endian bytes come back as host words: 12 34 56 78 gives 0x12345678, and 00 00 01 2C gives
  // 300.
  CHECK(config_get("n", &word) == 0 && word == 0x12345678u);
  CHECK(config_get("ab", &word) == 0 && word == 0xDEADBEEFu);
  CHECK(config_get("cc", &word) == 0 && word == 300);
  unsigned char mac[8];
  memset(mac, 0x5A, sizeof mac);
  const unsigned char expected_mac[8] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0x5A, 0x5A};
  // A type 6 get fills only six bytes, so the two 0x5A bytes behind them survive, though the slot
  // is eight bytes long.
  CHECK(config_get("mac", mac) == 0 && memcmp(mac, expected_mac, 8) == 0);
  // Large enough for any text slot; type 4's is 512 bytes.
  char text[512];
  CHECK(config_get("t", text) == 0 && strcmp(text, "abc") == 0);
  CHECK(config_get("t7", text) == 0 && strcmp(text, "seven") == 0);
  CHECK(config_get("t4", text) == 0 && strcmp(text, "four") == 0);
  // A type without a value still reports its type, and a key must match whole, so "z" finds
  // nothing.
  CHECK(config_type("zz") == 9 && config_type("z") == -1);
  CHECK(config_length(6) == 8 && config_length(4) == 512 && config_length(8) == 0);
}

static void the_dump(void) {
  // ENABLE_KEY prints an offset, not text: "ab" at 18 has its key field at 22, three bytes long,
  // ending at 25. The mac line is empty because its slot starts with a zero byte, and type 9 has
  // no value line.
  CHECK(strcmp(captured(dump),
               "----CONFIG_OBJECT_TYPE(dp):2\nCONFIG_OBJECT_KEYLEN(dp):2\nCONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):n\nCONFIG_OBJECT_ENABLE_KEY(dp):14\n"
               "CONFIG_OBJECT_VALUE(dp):12345678\n"
               "----CONFIG_OBJECT_TYPE(dp):1\nCONFIG_OBJECT_KEYLEN(dp):3\nCONFIG_OBJECT_ENABLE_SENSE(dp):1\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):1\nCONFIG_OBJECT_KEY(dp):ab\nCONFIG_OBJECT_ENABLE_KEY(dp):25\n"
               "CONFIG_OBJECT_VALUE(dp):deadbeef\n"
               "----CONFIG_OBJECT_TYPE(dp):5\nCONFIG_OBJECT_KEYLEN(dp):3\nCONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):cc\nCONFIG_OBJECT_ENABLE_KEY(dp):37\n"
               "CONFIG_OBJECT_VALUE(dp):12c\n"
               "----CONFIG_OBJECT_TYPE(dp):6\nCONFIG_OBJECT_KEYLEN(dp):4\nCONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):mac\nCONFIG_OBJECT_ENABLE_KEY(dp):49\n"
               "CONFIG_OBJECT_VALUE(dp):\n"
               "----CONFIG_OBJECT_TYPE(dp):3\nCONFIG_OBJECT_KEYLEN(dp):2\nCONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):t\nCONFIG_OBJECT_ENABLE_KEY(dp):63\n"
               "CONFIG_OBJECT_VALUE(dp):abc\n"
               "----CONFIG_OBJECT_TYPE(dp):7\nCONFIG_OBJECT_KEYLEN(dp):3\nCONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):t7\nCONFIG_OBJECT_ENABLE_KEY(dp):198\n"
               "CONFIG_OBJECT_VALUE(dp):seven\n"
               "----CONFIG_OBJECT_TYPE(dp):4\nCONFIG_OBJECT_KEYLEN(dp):3\nCONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):t4\nCONFIG_OBJECT_ENABLE_KEY(dp):333\n"
               "CONFIG_OBJECT_VALUE(dp):four\n"
               "----CONFIG_OBJECT_TYPE(dp):9\nCONFIG_OBJECT_KEYLEN(dp):3\nCONFIG_OBJECT_ENABLE_SENSE(dp):0\n"
               "CONFIG_OBJECT_ENABLE_KEYLEN(dp):0\nCONFIG_OBJECT_KEY(dp):zz\nCONFIG_OBJECT_ENABLE_KEY(dp):852\n") == 0);
}

static void a_save(void) {
  const uint32_t changed = 0xCAFEBABEu;
  const uint32_t added = 0x01020304u;
  CHECK(config_set("n", &changed) == 0);
  CHECK(config_add("new", 2, &added) == 0);
  // A save that works prints nothing.
  CHECK(strcmp(captured(save), "") == 0 && write_result == 0);

  const unsigned char changed_bytes[4] = {0xCA, 0xFE, 0xBA, 0xBE};
  const unsigned char new_record[] = {2, 4, 0, 0, 'n', 'e', 'w', 0, 0x01, 0x02, 0x03, 0x04, 0};
  // The changed word sits at 14, and the new record, with a zero type byte behind it, sits at the
  // old list end 852.
  CHECK(memcmp(flash_bytes + 14, changed_bytes, 4) == 0);
  CHECK(memcmp(flash_bytes + kEnd, new_record, sizeof new_record) == 0);
  CHECK(memcmp(flash_bytes, kHeader, 8) == 0 && memcmp(flash_bytes + 8184, kTrailer, 4) == 0);
  // A text slot the change did not touch carries through the save.
  CHECK(memcmp(flash_bytes + kTextSlot, "abc", 4) == 0);
  CHECK(big_endian_word(flash_bytes + 8188) == crc32_bitwise(flash_bytes, 8188));
  // The rest of the first erase unit must still read 0xFF, so the save wrote nothing past the
  // block.
  int erased = 1;
  for (size_t i = 8192; i < 131072; ++i) erased &= flash_bytes[i] == 0xFF;
  CHECK(erased);
}

static void reload_remove_and_lock_words(void) {
  // Loads what the save left on the flash.
  CHECK(config_init() == 0);
  uint32_t word = 0;
  CHECK(config_get("new", &word) == 0 && word == 0x01020304u);
  // Removal takes the first key starting with "c", which is "cc"; the records behind it move down
  // and still read back.
  CHECK(config_remove("c") == 0 && config_type("cc") == -1);  /* a prefix */
  // Six bytes are enough, since a type 6 get copies six.
  unsigned char mac[6];
  CHECK(config_get("mac", mac) == 0 && mac[5] == 0xCC);
  CHECK(config_get("new", &word) == 0 && word == 0x01020304u);

  const uint32_t words[8] = {1, 0xFFFFFFFFu, 0x80000000u, 4, 5, 6, 7, 0xA5A5A5A5u};
  uint32_t read_back[8] = {0};
  int32_t length = 0;
  // This block holds no lock words yet.
  CHECK(config_get_swlock(read_back, &length) == -1);
  CHECK(config_set_swlock(words, 200) == 0);
  CHECK(config_get_swlock(read_back, &length) == 0 && length == 200 &&
        memcmp(read_back, words, sizeof words) == 0);
  // A length of 256 is refused where 200 was accepted.
  CHECK(config_set_swlock(words, 256) == -1);
}

/* Drivers may deliver fewer bytes per read than asked: the load and the
 * save's read-back go on until they have the whole block. */
static void short_reads(void) {
  put_block_on_flash();
  // Each read delivers at most 1000 bytes, so the 8192-byte block takes nine reads; 0 lifts the
  // limit again.
  mtd_syscalls::limit_reads(1000);
  CHECK(strcmp(captured(load), "") == 0 && init_result == 0);
  char text[128];
  CHECK(config_get("t7", text) == 0 && strcmp(text, "seven") == 0);
  CHECK(strcmp(captured(save), "") == 0 && write_result == 0);
  CHECK(memcmp(flash_bytes + 8184, kTrailer, 4) == 0);
  CHECK(big_endian_word(flash_bytes + 8188) == crc32_bitwise(flash_bytes, 8188));
  mtd_syscalls::limit_reads(0);
}

static void failures_with_their_messages(void) {
  // This partition is smaller than the block, so the load gets 4096 bytes and then the end of the
  // data, which it reports with error 0.
  partition(4096);
  CHECK(strcmp(captured(load), "Read configuration fail [0], len=4096\n") == 0 && init_result == -1);

  // The next erase fails with EIO; the load of the unchanged block is still in memory.
  partition(kFlashSize).fail_next(test_support::FlashOp::Erase, EIO);
  CHECK(strcmp(captured(save), "Erase block fail !\n") == 0 && write_result == -1);

  /* The write lands on the old block, whose bits it can only clear. */
  put_block_on_flash();
  CHECK(config_init() == 0);
  const uint32_t changed = 0xCAFEBABEu;
  CHECK(config_set("n", &changed) == 0);
  // Erases now leave the old bits, so the read-back differs from the block and the save fails.
  partition(kFlashSize).erases_do_nothing();
  CHECK(strcmp(captured(save), "Verify configuration fail !\n") == 0 && write_result == -1);
}

/* A directory for the journal, made here as init-journal makes one, and
 * the settings file naming it. */
static char journal_dir[] = "/tmp/nvstore_arm.XXXXXX";
static char settings[128];
// Room for the directory, a slash and the longest journal file name.
static char journal_file[sizeof journal_dir + 16];

static int make_journal(void) {
  // mkdtemp replaces the X's in place, so journal_dir names the new directory from here on.
  if (mkdtemp(journal_dir) == NULL) return -1;
  snprintf(settings, sizeof settings, "journal=%s   # the test's\n", journal_dir);
  mtd_syscalls::serve_settings(settings);
  return 0;
}

static void remove_journal(void) {
  // Each file the journal may leave is removed before the directory, since rmdir takes only an
  // empty one.
  static const char* const names[] = {"confirmed", "save", "recovered"};
  for (const char* name : names) {
    snprintf(journal_file, sizeof journal_file, "%s/%s", journal_dir, name);
    unlink(journal_file);
  }
  rmdir(journal_dir);
  // From here on no settings are served.
  mtd_syscalls::serve_settings(NULL);
}

/* The journal's confirmed copy, as the file holds it: a header of 88
 * bytes, the block, a checksum. */
static int confirmed_copy_is_flash(void) {
  // Larger than the expected 8284 bytes, so a longer file reads more and fails the length check.
  static unsigned char record[8192 + 100];
  snprintf(journal_file, sizeof journal_file, "%s/confirmed", journal_dir);
  FILE* file = fopen(journal_file, "rb");
  if (file == NULL) return 0;
  const size_t n = fread(record, 1, sizeof record, file);
  fclose(file);
  // The file must be exactly the header, block and checksum, start with its tag and hold the block
  // now on the flash.
  return n == 88 + 8192 + 4 && memcmp(record, "nvcjrnl1", 8) == 0 && memcmp(record + 88, flash_bytes, 8192) == 0;
}

static void a_journaled_save(void) {
  put_block_on_flash();
  CHECK(make_journal() == 0);
  CHECK(config_init() == 0);
  const uint32_t changed = 0x0BADF00Du;
  CHECK(config_set("n", &changed) == 0);
  CHECK(strcmp(captured(save), "") == 0 && write_result == 0);
  const unsigned char changed_bytes[4] = {0x0B, 0xAD, 0xF0, 0x0D};
  CHECK(memcmp(flash_bytes + 14, changed_bytes, 4) == 0);
  CHECK(big_endian_word(flash_bytes + 8188) == crc32_bitwise(flash_bytes, 8188));
  CHECK(confirmed_copy_is_flash());
  snprintf(journal_file, sizeof journal_file, "%s/save", journal_dir);
  // After a save that works, the journal holds no file named save.
  CHECK(access(journal_file, F_OK) != 0);

  /* A directory that is not there: the save is refused, the flash as it was. */
  static unsigned char before[8192];
  memcpy(before, flash_bytes, sizeof before);
  static char missing[sizeof settings];
  snprintf(missing, sizeof missing, "journal=%s/none\n", journal_dir);
  // Points the journal at a subdirectory that was never made.
  mtd_syscalls::serve_settings(missing);
  static char line[sizeof missing + 32];
  // The expected line names the missing path and ENOENT.
  snprintf(line, sizeof line, "Journal [%s/none] fail [%d] !\n", journal_dir, ENOENT);
  CHECK(strcmp(captured(save), line) == 0 && write_result == -1);
  // The refused save changed nothing on the flash.
  CHECK(memcmp(flash_bytes, before, sizeof before) == 0);
  remove_journal();
}

/* Milliseconds a call of config_write takes, the median of `rounds`. */
static double save_ms(int rounds) {
  // Static and bounded so the heap stays out; more than 101 rounds are clamped.
  static double took[101];
  if (rounds > 101) rounds = 101;
  for (int i = 0; i < rounds; ++i) {
    const uint32_t value = (uint32_t)i;
    // Each round stores a different value, so every save writes a changed block.
    config_set("n", &value);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int result = config_write();
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Any failed save ends the run with -1.
    if (result != 0) return -1;
    took[i] = (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
  }
  // The comparator returns -1, 0 or 1. With 51 rounds the median is index 25.
  qsort(took, (size_t)rounds, sizeof took[0], [](const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
  });
  return took[rounds / 2];
}

static int bench(void) {
  const int rounds = 51;
  put_block_on_flash();
  if (config_init() != 0) return 1;
  // Both runs start from the same loaded block; the journal is added only for the second.
  const double plain = save_ms(rounds);
  if (make_journal() != 0) return 1;
  const double journaled = save_ms(rounds);
  remove_journal();
  if (plain < 0 || journaled < 0) {
    printf("arm: a save failed\n");
    return 1;
  }
  printf("arm: config_write on the simulated flash, median of %d: %.2f ms without a journal, %.2f ms with one in "
         "%s (this machine's file system), %.2f ms more\n",
         rounds, plain, journaled, "/tmp", journaled - plain);
  return 0;
}

int main(int argc, char** argv) {
  // With --bench only the timings run, and none of the checks.
  if (argc > 1 && strcmp(argv[1], "--bench") == 0) return bench();
  // The order matters: the checks share the process's one block and the simulated flash. The dump
  // shows the first load, the save writes that load with its changes, and the reload reads what
  // the save left.
  checksum_and_byte_order_helpers();
  values_of_every_type();
  the_dump();
  a_save();
  reload_remove_and_lock_words();
  short_reads();
  failures_with_their_messages();
  a_journaled_save();
  printf("arm: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
