#include "nvstore/core/block_storage.h"

#include <cerrno>
#include <cstring>

namespace nvstore {
namespace {

// The kernel's own "not supported" code, which reaches user space from MTD
// drivers but has no name in the C library's headers.
constexpr int kKernelNotSupported = 524;

// Flash without block locking (NAND, many NOR chips, the kernel's
// simulators) refuses the unlock request: there is nothing to unlock.
bool nothing_to_unlock(int error) {
  return error == 0 || error == EOPNOTSUPP || error == kKernelNotSupported;
}

void fail(MessageSink messages, MessageKind kind, int error = 0, long number = 0) {
  messages.put(messages.context, {kind, error, number, {}});
}

struct Range {
  std::uint32_t start;
  std::uint32_t length;
};

// The erase blocks that hold the block, where the partition explains why it
// refused the fixed range: it is smaller, or its erase blocks do not fit
// that range. Nothing beyond the partition's end.
bool range_by_geometry(const FlashDevice& device, Range& range) {
  FlashGeometry geometry{};
  if (device.geometry(device.context, &geometry) != 0 || geometry.erase_size == 0) return false;
  const bool fixed_range_fits = geometry.size >= kEraseLength && kEraseLength % geometry.erase_size == 0;
  if (fixed_range_fits) return false;
  const std::uint64_t blocks = (kBlockSize + geometry.erase_size - 1) / geometry.erase_size;
  const std::uint64_t length = blocks * geometry.erase_size;
  if (length > geometry.size) return false;
  range = {0, static_cast<std::uint32_t>(length)};
  return true;
}

int unlock(const FlashDevice& device, Range range) {
  return device.unlock(device.context, range.start, range.length);
}

int erase(const FlashDevice& device, Range range) {
  return device.erase(device.context, range.start, range.length);
}

// Unlocks and erases the fixed range, or the one the geometry gives where
// the partition refuses the fixed one as out of range (EINVAL).
bool unlock_and_erase(const FlashDevice& device, MessageSink messages) {
  Range range{0, kEraseLength};
  int error = unlock(device, range);
  if (!nothing_to_unlock(error)) {
    if (error != EINVAL || !range_by_geometry(device, range) || !nothing_to_unlock(unlock(device, range))) {
      fail(messages, MessageKind::UnlockFailed);
      return false;
    }
  }
  error = erase(device, range);
  if (error == EINVAL && range.length == kEraseLength && range_by_geometry(device, range)) {
    // The fixed range may have been unlocked in part: unlock all of this one.
    error = nothing_to_unlock(unlock(device, range)) ? erase(device, range) : error;
  }
  if (error != 0) {
    fail(messages, MessageKind::EraseFailed);
    return false;
  }
  return true;
}

}  // namespace

int load_block(const FlashDevice& device, Block& block, Block& scratch, MessageSink messages) {
  const long n = device.read(device.context, 0, scratch, kBlockSize);
  device.release(device.context);
  if (n != static_cast<long>(kBlockSize)) {
    // The end of the data is no error.
    fail(messages, MessageKind::ReadFailed, n < 0 ? static_cast<int>(-n) : 0, n < 0 ? -1 : n);
    return -1;
  }
  std::memcpy(block, scratch, kBlockSize);
  return 0;
}

int save_block(const FlashDevice& device, Block& block, Block& scratch, MessageSink messages) {
  if (!unlock_and_erase(device, messages)) return -1;

  const std::uint32_t checksum = block_checksum(block);
  std::memcpy(block + kChecksumOffset, &checksum, sizeof checksum);

  const int error = device.write(device.context, 0, block, kBlockSize);
  if (error != 0) {
    fail(messages, MessageKind::WriteFailed, error);
    return -1;
  }
  // Flash whose erase did nothing, or whose bits did not all stick, holds
  // something else than was written.
  device.release(device.context);
  const bool same = device.read(device.context, 0, scratch, kBlockSize) == static_cast<long>(kBlockSize) &&
                    std::memcmp(scratch, block, kBlockSize) == 0;
  device.release(device.context);
  if (!same) {
    fail(messages, MessageKind::VerifyFailed);
    return -1;
  }
  return 0;
}

}  // namespace nvstore
