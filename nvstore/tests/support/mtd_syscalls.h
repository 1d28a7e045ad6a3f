// The exported functions' system calls, for the tests of the library's own
// calls: the linker's --wrap of open, read, write, ioctl, close, flock,
// poll, openat, fsync, renameat, unlinkat and syscall (for lseek and statx) leads the
// calls on /dev/mtd5 to a simulated flash, as the MTD device or as a block
// image in its place, the settings file /etc/nvstore.conf to a text the
// test gives (none: a missing file), and, when one is attached, a journal's
// directory to a model of its file system. Each such call is logged with
// its arguments and can fail; the MTD requests are checked to be the ones
// the kernel knows, and a read-only descriptor is not written. A wait for
// the partition's lock returns at once. Other paths and descriptors pass
// through. Heap-free, so that the ARM test of the delivered archive links
// it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvstore/devices/model_files.h"
#include "nvstore/devices/simulated_flash.h"

namespace mtd_syscalls {

inline constexpr char kPath[] = "/dev/mtd5";
inline constexpr char kSettingsPath[] = "/etc/nvstore.conf";

enum class Call : std::uint8_t {
  Open, Read, Write, Ioctl, Close, Flock, Poll, Openat, Fsync, Renameat, Unlinkat, Lseek
};
inline constexpr int kCalls = 12;

struct Logged {
  Call call;
  int fd;                 // the descriptor (the directory's for openat, renameat, unlinkat), or what an open returned
  std::size_t count;      // bytes asked for by read and write
  unsigned long request;  // the ioctl request, the flags of an open, flock's operation, lseek's whence
  std::uint32_t start;    // an erase range; lseek's offset
  std::uint32_t length;
  char name[20];          // the path of an open; the name an openat, renameat (its target) or unlinkat names
};

// The partition is `flash` from now on, with an empty log, no plans, no
// settings file and no journal, as the MTD device.
void attach(test_support::SimulatedFlash& flash);
// The partition is a regular file of the flash's bytes from now on: the MTD
// requests are refused as a file refuses them (ENOTTY), and FIONREAD, lseek
// and fsync are answered as for a file.
void serve_partition_as_file();
// The settings file holds `text` (not copied), or is missing when null.
void serve_settings(const char* text);
// The directory `path` is `files` (a model of a file system), until the
// next attach. The directory is root's, mode 0700, as statx tells (not
// logged).
void attach_journal(const char* path, test_support::ModelFiles& files);
// The attached directory's owner and mode bits, as statx tells them.
void give_journal_directory(unsigned owner, unsigned mode);

inline constexpr std::size_t kLogSize = 96;
std::size_t log_size();
const Logged& logged(std::size_t i);
void clear_log();
// How many `call`s were made since clear_log(), also those the log could
// not keep.
std::size_t count(Call call);

// The `nth` (0-based) future `call` fails with `error`.
void fail(Call call, int error, int nth = 0);
// The `nth` future read or write moves at most `count` bytes; a count of 0
// models a call that makes no progress.
void limit(Call call, std::size_t count, int nth = 0);
// Every read moves at most `count` bytes, as some drivers deliver them; 0:
// as many as asked for.
void limit_reads(std::size_t count);
// The next `tries` tries at the partition's lock find it held elsewhere.
void hold_lock(int tries);

// Descriptors of the partition, the settings file and the journal open now.
int open_descriptors();

}  // namespace mtd_syscalls
