// A model of the journal's file system for the in-process power-cut tests
// of the library and of nvconfig: files and a directory in memory that keep
// only what was synced when the power fails. A file's bytes survive once the file is synced; a name
// (made, renamed or removed) once the directory is synced; the rest is
// lost at reboot(). Every change is a step of the unit's power, so that a
// test can cut the power at any of them, or in the middle of a write.
// Heap-free, for the ARM build of the tests too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvstore/devices/journal_files.h"
#include "nvstore/devices/power.h"

namespace test_support {

class ModelFiles {
 public:
  explicit ModelFiles(Power& power) : power_(power) {}
  ModelFiles(const ModelFiles&) = delete;
  ModelFiles& operator=(const ModelFiles&) = delete;

  nvstore::JournalFiles files() {
    return {&open_read, &read, &create, &write, &sync, &close, &rename, &remove, &sync_directory, this};
  }
  // What survives the loss of power: the synced names and bytes.
  void reboot();
  // No files at all.
  void clear();
  bool exists(const char* name) const;
  // Everything, to go back to.
  struct Snapshot;
  void save_to(Snapshot& snapshot) const;
  void load_from(const Snapshot& snapshot);
  // Whether any file there is holds `bytes`: a replaced block's secrets
  // must not stay behind.
  bool any_file_holds(const std::uint8_t* bytes, std::size_t size) const;

  static constexpr int kFiles = 8;
  static constexpr int kHandles = 4;
  static constexpr std::size_t kFileSize = 2 * 8192 + 1024;

 private:
  struct File {
    bool used = false;
    std::size_t size = 0, synced_size = 0;
    std::uint8_t bytes[kFileSize];
    std::uint8_t synced[kFileSize];
  };
  struct Name {
    char text[16] = {};
    int file = -1;  // -1: no name here
  };
  struct Handle {
    int file = -1;
    std::size_t offset = 0;
  };

  static int open_read(void* self, const char* name, int* handle);
  static long read(void* self, int handle, std::uint8_t* bytes, std::size_t size);
  static int create(void* self, const char* name, int* handle);
  static int write(void* self, int handle, const std::uint8_t* bytes, std::size_t size);
  static int sync(void* self, int handle);
  static void close(void* self, int handle);
  static int rename(void* self, const char* from, const char* to);
  static int remove(void* self, const char* name);
  static int sync_directory(void* self);

  // The slot of the directory now that holds `name`, or -1.
  int slot_of(const char* name) const;
  bool step() { return power_.step(1) == 1; }

  struct State {
    File files[kFiles];
    Name names[kFiles];         // the directory now
    Name synced_names[kFiles];  // the directory as last synced
    Handle handles[kHandles];
  };

  Power& power_;
  State state_;

 public:
  struct Snapshot {
    State state;
  };
};

}  // namespace test_support
