// A flash device over an image file: a saved block, or a dump of a
// partition with the block at its start. An erase writes erased bytes.
// Unlike the rest of the core it uses the C library's struct stat and
// off_t: build it with the headers of the C library it links with.
#pragma once

#include "flash_device.h"

namespace nvstore {

class ImageDevice {
 public:
  // The erase size an image reports; a file has no erase blocks of its own.
  static constexpr std::uint32_t kEraseSize = 0x20000;

  explicit ImageDevice(const char* path) : path_(path) {}
  ImageDevice(const ImageDevice&) = delete;
  ImageDevice& operator=(const ImageDevice&) = delete;
  ~ImageDevice() { release(this); }

  // Opens the file with `flags` (O_RDONLY or O_RDWR); 0 or an errno. Only a
  // regular file is taken.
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
  int flags_ = 0;
  int fd_ = -1;
};

}  // namespace nvstore
