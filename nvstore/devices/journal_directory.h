// The journal's directory on the unit's file system, opened once and used
// through its descriptor. Neither the directory nor its files are followed
// through a symbolic link, and no file is waited for: a FIFO in a file's
// place reads as an empty file. Only calls whose arguments have one layout
// in every C library, so that the archive works with whichever C library a
// device program links (its owner and mode come from file_status.h).
#pragma once

#include <cstdint>

#include "nvstore/devices/journal_files.h"

namespace nvstore {

// Why a directory may not hold the journal, or lie above it: its records
// decide what a save and a load put on the flash, so that whoever may
// write there chooses the unit's settings.
enum class DirectoryFault : std::uint8_t {
  None,
  OtherOwner,  // owned by neither root nor the caller
  Writable,    // group or others may write it
  Unexamined,  // its owner and mode could not be read
};

// The rule for a directory of `owner` and `mode` (st_mode's bits). One
// above the journal may be writable when its sticky bit is set (as /tmp),
// which keeps others from renaming or removing what is not theirs.
DirectoryFault directory_fault(unsigned owner, unsigned mode, bool above);

class JournalDirectory {
 public:
  JournalDirectory() = default;
  JournalDirectory(const JournalDirectory&) = delete;
  JournalDirectory& operator=(const JournalDirectory&) = delete;
  ~JournalDirectory();

  // Opens the directory `path`, never made here: 0 or an errno (ENOENT when
  // it is missing, ELOOP or ENOTDIR for a symbolic link, EPERM when
  // directory_fault() refuses it, with fault() saying why; it is kept
  // open, unused, until the next open or the end). Only the
  // directory itself is examined: a user other than root cannot make a
  // directory root owns, so its owner and mode also catch one put in its
  // place through a directory above it.
  int open(const char* path);
  int descriptor() const { return fd_; }
  DirectoryFault fault() const { return fault_; }
  JournalFiles files() {
    return {&open_read, &read, &create, &write, &sync, &close, &rename, &remove, &sync_directory, this};
  }

 private:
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
  DirectoryFault fault_ = DirectoryFault::None;
};

}  // namespace nvstore
