// The unit's side of what nvconfig reaches: the MTD partition with its
// lock, and an image file in its place (--image).
#pragma once

#include "image_device.h"
#include "mtd_device.h"
#include "system.h"

namespace nvconfig {

// The partition, locked with flock on a descriptor of its own, since the
// device's descriptors come and go within a load and a save.
class MtdPartition {
 public:
  explicit MtdPartition(const char* path) : device_(path) {}
  MtdPartition(const MtdPartition&) = delete;
  MtdPartition& operator=(const MtdPartition&) = delete;
  ~MtdPartition() { close(this); }
  Partition partition() { return {device_.path(), &lock, &open, &close, this}; }

 private:
  static int lock(void* self, Access access);
  static int open(void* self, Access access, nvstore::FlashDevice* device);
  static void close(void* self);

  nvstore::MtdDevice device_;
  int lock_fd_ = -1;
};

// A saved image in the partition's place, to read only; no lock.
class ImagePartition {
 public:
  explicit ImagePartition(const char* path) : device_(path) {}
  Partition partition() { return {device_.path(), &lock, &open, &close, this}; }

 private:
  static int lock(void*, Access access);
  static int open(void* self, Access access, nvstore::FlashDevice* device);
  static void close(void* self);

  nvstore::ImageDevice device_;
};

}  // namespace nvconfig
