// A simulated /dev/mtd5 for the tests, reached through the linker's --wrap of
// open, read, write, ioctl and close. It behaves like NOR flash: an
// erase sets bytes to 0xFF and a write can only clear bits. Every call on it
// is logged, any one call can be made to fail, and the flash can be made
// faulty. It opens read-write or read-only, and refuses writes and MTD
// requests on a read-only descriptor as the kernel does. Other descriptors
// pass through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake_partition {

inline constexpr char kPath[] = "/dev/mtd5";
inline constexpr std::size_t kDefaultSize = 0x40000;

enum class Op { Open, Read, Write, Ioctl, Close };

struct Call {
  Op op;
  int fd;                  // the descriptor, or the result of an open
  std::size_t count;       // bytes asked for by read and write
  unsigned long request;   // ioctl request, or the flags of an open
  std::uint32_t start;     // ioctl erase range
  std::uint32_t length;
};

// Empties the log, drops planned failures and lays out an erased partition.
void reset(std::size_t size = kDefaultSize);

// The partition's bytes, to fill before a load and to read after a save.
std::vector<std::uint8_t>& contents();

const std::vector<Call>& calls();
std::vector<Op> ops();

// The `nth` (0-based) future call of `op` fails with `error`.
void fail(Op op, int error, int nth = 0);
// The `nth` future read or write moves at most `count` bytes; a count of 0
// with `error` 0 models a call that makes no progress.
void limit(Op op, std::size_t count, int nth = 0);

// Faulty flash. Erases report success and change nothing, so a write only
// clears bits of the old bytes.
void erases_do_nothing();
// Writes cannot clear `bits` of the byte at `offset`, as in a worn cell.
void bits_do_not_stick(std::size_t offset, std::uint8_t bits);

// Descriptors of the partition currently open.
int open_descriptors();

}  // namespace fake_partition
