// The journal's directory on the unit's file system, opened once and used
// through its descriptor. Neither the directory nor its files are followed
// through a symbolic link, and no file is waited for: a FIFO in a file's
// place reads as an empty file. Only calls whose arguments have one layout
// in every C library, so that the archive works with whichever C library a
// device program links; what needs struct stat is nvconfig's own.
#pragma once

#include "nvstore/devices/journal_files.h"

namespace nvstore {

class JournalDirectory {
 public:
  JournalDirectory() = default;
  JournalDirectory(const JournalDirectory&) = delete;
  JournalDirectory& operator=(const JournalDirectory&) = delete;
  ~JournalDirectory();

  // Opens the directory `path`, never made here: 0 or an errno (ENOENT when
  // it is missing, ELOOP or ENOTDIR for a symbolic link).
  int open(const char* path);
  int descriptor() const { return fd_; }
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
};

}  // namespace nvstore
