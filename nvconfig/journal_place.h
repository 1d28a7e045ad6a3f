// The journal's directory on the unit: opened through the core's directory
// (no symbolic link followed, no file waited for, the directory itself
// held to directory_fault()), then held to what nvconfig checks besides.
// The directory, every directory above it and every one its path names
// belong to root or to the caller and cannot be written by group or
// others, as ssh's StrictModes asks of a home directory, except that a
// directory above it may be one like /tmp, which others may write but
// whose sticky bit keeps them from renaming or removing what is not
// theirs. It is not on a file system that a reboot empties (tmpfs, ramfs);
// its files are regular files.
#pragma once

#include "nvconfig/system.h"
#include "nvstore/devices/journal_directory.h"

namespace nvconfig {

class UnitJournalPlace {
 public:
  JournalPlace place() { return {&open, &make, &unmake, this}; }

 private:
  static int open(void* self, const char* path, nvstore::JournalFiles* files);
  static int make(void* self, const char* path);
  static void unmake(void* self, const char* path);

  nvstore::JournalDirectory directory_;
};

}  // namespace nvconfig
