// The files of the journal's directory as the journal's records use them.
// The unit's directory implements it (journal_directory.h); the tests plug
// in a model of a file system that loses what was not synced. A struct of
// functions, as the flash device is, so that no C++ runtime is needed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvstore {

// Each call returns 0 or an errno; read returns the bytes read or a
// negative errno. A file is a small number the implementation hands out.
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

}  // namespace nvstore
