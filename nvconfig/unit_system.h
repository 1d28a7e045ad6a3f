// The unit's side of what nvconfig reaches: the partition with its lock, as
// the MTD device or as a block image (--image FILE, or flash=image in
// /etc/nvstore.conf).
#pragma once

#include "nvconfig/system.h"
#include "nvstore/devices/partition_device.h"

namespace nvconfig {

// The partition, locked with flock on a descriptor of its own, since the
// device's descriptors come and go within a load and a save; a lock is
// held only while the path still names the file locked.
class UnitPartition {
 public:
  UnitPartition(const char* path, nvstore::PartitionKind kind) : device_(path, kind) {}
  UnitPartition(const UnitPartition&) = delete;
  UnitPartition& operator=(const UnitPartition&) = delete;
  ~UnitPartition() { close(this); }
  Partition partition() { return {device_.path(), &lock, &open, &close, this}; }
  // For a partition of kind Image: the image a command names, each time
  // at another path.
  ImageOpener image_opener() { return {&image_at, this}; }

 private:
  static Partition image_at(void* self, const char* path);
  static int lock(void* self, Access access);
  static int open(void* self, Access access, nvstore::FlashDevice* device);
  static void close(void* self);

  nvstore::PartitionDevice device_;
  int lock_fd_ = -1;
};

}  // namespace nvconfig
