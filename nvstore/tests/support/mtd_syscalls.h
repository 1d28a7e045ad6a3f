// /dev/mtd5 at the level of system calls, for the few tests of the exported
// functions' calls: the linker's --wrap of open, read, write, ioctl and close
// leads the partition's calls to a simulated flash, logs each with its
// arguments, checks that the MTD requests are the ones the kernel knows and
// that a read-only descriptor is not written, and can make any one call fail
// or move fewer bytes. Other paths and descriptors pass through. Heap-free,
// so that the ARM test of the delivered archive links it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simulated_flash.h"

namespace mtd_syscalls {

inline constexpr char kPath[] = "/dev/mtd5";

enum class Call : std::uint8_t { Open, Read, Write, Ioctl, Close };

struct Logged {
  Call call;
  int fd;                 // the descriptor, or what an open returned
  std::size_t count;      // bytes asked for by read and write
  unsigned long request;  // the ioctl request, or the flags of an open
  std::uint32_t start;    // an erase range
  std::uint32_t length;
};

// The partition is `flash` from now on, with an empty log and no plans.
void attach(test_support::SimulatedFlash& flash);

inline constexpr std::size_t kLogSize = 64;
std::size_t log_size();
const Logged& logged(std::size_t i);
void clear_log();

// The `nth` (0-based) future `call` fails with `error`.
void fail(Call call, int error, int nth = 0);
// The `nth` future read or write moves at most `count` bytes; a count of 0
// models a call that makes no progress.
void limit(Call call, std::size_t count, int nth = 0);
// Every read moves at most `count` bytes, as some drivers deliver them; 0:
// as many as asked for.
void limit_reads(std::size_t count);

// Descriptors of the partition open now.
int open_descriptors();

}  // namespace mtd_syscalls
