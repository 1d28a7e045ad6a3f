// A flash device over the partition's path, /dev/mtd5: the MTD character
// device, or a block image in its place (a file of one block, or a dump of
// the partition with the block at its start) where /etc/nvstore.conf says
// flash=image, or nvconfig is given --image. Reads and writes go through
// one descriptor, which seeks only to go back (an image's, after its erase
// wrote erased bytes). After a release, a read from the start goes through
// a fresh descriptor opened read-only: the save's read-back then sees the
// flash itself. Only calls whose arguments have one
// layout in every C library (no struct stat, no off_t), so that the archive
// works with whichever C library a device program links.
#pragma once

#include <cstdint>

#include "nvstore/devices/flash_device.h"

namespace nvstore {

// The erase size an image reports: a file has no erase blocks, so that an
// erase may take the block (8192 bytes) alone.
inline constexpr std::uint32_t kImageEraseSize = 8192;

enum class PartitionKind : std::uint8_t {
  Mtd,    // unlocked and erased by the MTD driver's requests
  Image,  // a regular file: an erase writes erased bytes, and it keeps its size
};

class PartitionDevice {
 public:
  PartitionDevice(const char* path, PartitionKind kind) : path_(path), kind_(kind) {}
  PartitionDevice(const PartitionDevice&) = delete;
  PartitionDevice& operator=(const PartitionDevice&) = delete;
  ~PartitionDevice() { release(this); }

  // Opens the partition with `flags`, O_RDWR to change it or O_RDONLY to
  // read it (and O_CLOEXEC and the like, as the caller wants); 0 or an
  // errno. An image that is no regular file is refused with EINVAL.
  int open(int flags);
  const char* path() const { return path_; }
  // Names another file of the same kind, letting go of the one before.
  void set_path(const char* path) {
    release(this);
    path_ = path;
  }
  PartitionKind kind() const { return kind_; }
  FlashDevice device();

 private:
  // partition_device.cpp: both kinds.
  static long read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t size);
  static int write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size);
  static void release(void* self);
  // Moves the descriptor to `offset`, seeking only where it stands
  // elsewhere. 0 or an errno.
  int place(std::uint32_t offset);
  // mtd_device.cpp: the driver's requests.
  static int mtd_erase(void* self, std::uint32_t offset, std::uint32_t length);
  static int mtd_unlock(void* self, std::uint32_t offset, std::uint32_t length);
  static int mtd_geometry(void* self, FlashGeometry* geometry);
  // image_device.cpp: a file in the partition's place.
  int measure_image();
  // The lseek system call: 0 with the new offset in `at`, or an errno.
  static int seek(int fd, std::uint64_t offset, int whence, std::uint64_t& at);
  static int image_write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size);
  static int image_erase(void* self, std::uint32_t offset, std::uint32_t length);
  static int image_unlock(void* self, std::uint32_t offset, std::uint32_t length);
  static int image_geometry(void* self, FlashGeometry* geometry);

  const char* path_;
  PartitionKind kind_;
  int fd_ = -1;
  std::uint64_t position_ = 0;  // where the descriptor stands
  std::uint64_t size_ = 0;      // an image's, measured when it is opened
};

}  // namespace nvstore
