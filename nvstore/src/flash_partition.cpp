#include "flash_partition.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nvstore {
namespace {

static_assert(MEMUNLOCK == 0x40084D06 && MEMERASE == 0x40084D02);

int erase_request(int fd, unsigned long request) {
  erase_info_user range{};
  range.start = 0;
  range.length = kEraseLength;
  return ioctl(fd, request, &range);
}

// The kernel's own "not supported" code, which reaches user space from MTD
// drivers but has no name in the C library's headers.
constexpr int kKernelNotSupported = 524;

// Flash without block locking (NAND, many NOR chips, the kernel's simulators)
// refuses the unlock request; there is nothing to unlock, so the save goes on.
bool unlocked(int fd) {
  if (erase_request(fd, MEMUNLOCK) == 0) return true;
  return errno == EOPNOTSUPP || errno == kKernelNotSupported;
}

int open_partition() {
  const int fd = open(kPartitionPath, O_RDWR);
  if (fd < 0) std::printf("Open node [%s] fail [%d] !\n", kPartitionPath, errno);
  return fd;
}

// Writes all of `block`, resuming after short writes.
bool write_whole_block(int fd, const Block& block) {
  std::size_t written = 0;
  while (written < kBlockSize) {
    errno = 0;
    const ssize_t n = write(fd, block + written, kBlockSize - written);
    if (n <= 0) {
      std::printf("Write configuration fail [%d] !\n", errno != 0 ? errno : EIO);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a whole block from the current position, resuming after short
// reads. Returns the bytes read, fewer than a block where the data ended, or
// -1 when a read failed (errno says why).
ssize_t read_whole_block(int fd, Block& block) {
  std::size_t got = 0;
  while (got < kBlockSize) {
    const ssize_t n = read(fd, block + got, kBlockSize - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Reads the block back through a descriptor of its own and compares it with
// what was written: flash whose erase did nothing, or whose bits did not all
// stick, holds something else. A fresh descriptor starts at the start of the
// partition, so no seek is needed, whose offset type differs between C
// libraries.
bool reads_back(const Block& block) {
  Block stored;
  const int fd = open(kPartitionPath, O_RDONLY);
  const bool same = fd >= 0 && read_whole_block(fd, stored) == static_cast<ssize_t>(kBlockSize) &&
                    std::memcmp(stored, block, kBlockSize) == 0;
  if (fd >= 0) close(fd);
  if (!same) std::printf("Verify configuration fail !\n");
  return same;
}

}  // namespace

int load_block(Block& block) {
  const int fd = open_partition();
  if (fd < 0) return -1;

  // Read into a copy so a failed load cannot leave half a block behind.
  Block loaded;
  const ssize_t n = read_whole_block(fd, loaded);
  const int read_errno = n < 0 ? errno : 0;  // the end of the data is no error
  close(fd);
  if (n != static_cast<ssize_t>(kBlockSize)) {
    std::printf("Read configuration fail [%d], len=%d\n", read_errno, static_cast<int>(n));
    return -1;
  }
  std::memcpy(block, loaded, kBlockSize);
  return 0;
}

int save_block(Block& block) {
  const int fd = open_partition();
  if (fd < 0) return -1;

  if (!unlocked(fd)) {
    std::printf("Unlock block fail !\n");
    close(fd);
    return -1;
  }
  if (erase_request(fd, MEMERASE) != 0) {
    std::printf("Erase block fail !\n");
    close(fd);
    return -1;
  }

  const std::uint32_t checksum = block_checksum(block);
  std::memcpy(block + kChecksumOffset, &checksum, sizeof checksum);

  const bool written = write_whole_block(fd, block);
  close(fd);
  return written && reads_back(block) ? 0 : -1;
}

}  // namespace nvstore
