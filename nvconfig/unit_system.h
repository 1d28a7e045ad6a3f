// The unit's side of what nvconfig reaches: the MTD partition with its
// lock, an image file in its place (--image), and the journal's directory.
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

// The journal's directory on the unit's file system. It is made 0700 when
// missing, and refused when another user owns it, others may write it, or
// it lies on a file system that a reboot empties (tmpfs, ramfs).
class JournalDirectory {
 public:
  JournalDirectory() = default;
  JournalDirectory(const JournalDirectory&) = delete;
  JournalDirectory& operator=(const JournalDirectory&) = delete;
  ~JournalDirectory();
  JournalPlace place() { return {&open, this}; }

 private:
  static int open(void* self, const char* path, Access access, JournalFiles* files);
  static int open_read(void* self, const char* name, int* file);
  static long read(void* self, int file, std::uint8_t* bytes, std::size_t size);
  static int create(void* self, const char* name, int* file);
  static int write(void* self, int file, const std::uint8_t* bytes, std::size_t size);
  static int sync(void* self, int file);
  static void close(void* self, int file);
  static int rename(void* self, const char* from, const char* to);
  static int remove(void* self, const char* name);
  static int sync_directory(void* self);

  int fd_ = -1;
};

}  // namespace nvconfig
