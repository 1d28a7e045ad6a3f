// What a call of nvconfig reaches outside itself: the partition and the
// journal's directory. The program wires them to the unit (unit_system.h);
// the tests to the simulated flash and to a model of a file system that
// loses what was not synced. Structs of functions, as the core's flash
// device is, so that nothing needs the C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash_device.h"

namespace nvconfig {

enum class Access : std::uint8_t { Read, Change };

// The partition as one call uses it: its lock, taken before the block is
// loaded and held until it is saved, and the device.
struct Partition {
  const char* path;  // as messages and journal records name it
  // Takes the lock without waiting, shared to read and exclusive to change:
  // 0, EWOULDBLOCK while another call holds it, or an errno.
  int (*lock)(void* context, Access access);
  // Opens the device, read-only to read it: 0 or an errno.
  int (*open)(void* context, Access access, nvstore::FlashDevice* device);
  // Lets go of the device and the lock.
  void (*close)(void* context);
  void* context;
};

// The files of the journal's directory. Each call returns 0 or an errno;
// read returns the bytes read or a negative errno. A file is a small
// number the implementation hands out.
struct JournalFiles {
  int (*open_read)(void* context, const char* name, int* file);
  long (*read)(void* context, int file, std::uint8_t* bytes, std::size_t size);
  // A new file, readable and writable by its owner only; none may exist
  // under that name.
  int (*create)(void* context, const char* name, int* file);
  int (*write)(void* context, int file, const std::uint8_t* bytes, std::size_t size);
  int (*sync)(void* context, int file);
  void (*close)(void* context, int file);
  int (*rename)(void* context, const char* from, const char* to);
  int (*remove)(void* context, const char* name);
  int (*sync_directory)(void* context);
  void* context;
};

// Opens the journal's directory, made when missing for a change: 0, or an
// errno after saying why not (a directory that others may write, or one
// that a reboot empties).
struct JournalPlace {
  int (*open)(void* context, const char* path, Access access, JournalFiles* files);
  void* context;
};

struct System {
  Partition partition;
  JournalPlace journal;
  const char* config_file;  // the configuration file, or nullptr for none
};

}  // namespace nvconfig
