// What a call of nvconfig reaches outside itself: the partition or a block
// image in its place, the journal's directory and the settings file. The
// program wires them to the unit (unit_system.h, journal_place.h); the
// tests to the simulated flash
// and to a model of a file system that loses what was not synced. Structs
// of functions, as the core's flash device is, so that nothing needs the
// C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvstore/core/partition_lock.h"
#include "nvstore/devices/flash_device.h"
#include "nvstore/devices/journal_files.h"

namespace nvconfig {

enum class Access : std::uint8_t { Read, Change };

constexpr nvstore::LockMode lock_mode(Access access) {
  return access == Access::Change ? nvstore::LockMode::Exclusive : nvstore::LockMode::Shared;
}

// The partition as one call uses it: its lock, taken before the block is
// loaded and held until it is saved, and the device.
struct Partition {
  const char* path;  // as messages and journal records name it
  // One try at the lock, shared to read and exclusive to change, without
  // waiting: 0, EWOULDBLOCK while another call holds it, or an errno.
  int (*lock)(void* context, Access access);
  // Opens the device, read-only to read it: 0 or an errno.
  int (*open)(void* context, Access access, nvstore::FlashDevice* device);
  // Lets go of the device and the lock.
  void (*close)(void* context);
  void* context;
};

// The journal's directory, which only init-journal makes.
struct JournalPlace {
  // Opens the directory and checks it and its files: 0 with `files`
  // filled; ENOENT, unsaid, when it is missing; else an errno after saying
  // why.
  int (*open)(void* context, const char* path, nvstore::JournalFiles* files);
  // Makes the directory, mode 0700: 0, EEXIST unsaid when it is there, or
  // an errno after saying why.
  int (*make)(void* context, const char* path);
  // Takes back a directory just made that open refused.
  void (*unmake)(void* context, const char* path);
  void* context;
};

// A block image a command names (--image FILE), in the partition's place.
struct ImageOpener {
  // The image at `path` as a partition, valid until the next call: one
  // image a command.
  Partition (*open)(void* context, const char* path);
  void* context;
};

struct System {
  Partition partition;
  // The same as a block image, as /etc/nvstore.conf may say (flash=image).
  Partition partition_as_image;
  ImageOpener image;
  JournalPlace journal;
  const char* settings_file;      // /etc/nvstore.conf, or nullptr for none
  const char* old_settings_file;  // its name before, which alone is refused
};

}  // namespace nvconfig
