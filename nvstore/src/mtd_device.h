// A flash device over an MTD character device such as /dev/mtd5. Reads and
// writes go through one descriptor from where it stands. After a release, a
// read from the start goes through a fresh descriptor opened read-only: the
// save's read-back then sees the flash, and needs no seek, whose offset
// type differs between C libraries.
#pragma once

#include "flash_device.h"

namespace nvstore {

class MtdDevice {
 public:
  explicit MtdDevice(const char* path) : path_(path) {}
  MtdDevice(const MtdDevice&) = delete;
  MtdDevice& operator=(const MtdDevice&) = delete;
  ~MtdDevice() { release(this); }

  // Opens the partition, with O_RDWR to change it or O_RDONLY to read it;
  // 0 or an errno.
  int open(int flags);
  const char* path() const { return path_; }
  FlashDevice device() { return {&read, &write, &erase, &unlock, &geometry, &release, this}; }

 private:
  static long read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t size);
  static int write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size);
  static int erase(void* self, std::uint32_t offset, std::uint32_t length);
  static int unlock(void* self, std::uint32_t offset, std::uint32_t length);
  static int geometry(void* self, FlashGeometry* geometry);
  static void release(void* self);

  const char* path_;
  int fd_ = -1;
  std::uint32_t position_ = 0;  // where the descriptor stands
};

}  // namespace nvstore
