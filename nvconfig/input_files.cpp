/*
 * Opens the files a command reads, with "-" as standard input, and names them in messages.
 * spooled_settings returns a descriptor whose settings can be read to their end without waiting on
 * the source: a small regular file as it is, anything else copied into a file in memory and
 * rewound.
 */
#include "nvconfig/input_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>  // S_ISREG
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvstore/devices/descriptor_io.h"
#include "nvstore/devices/file_status.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/escaping.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::SystemError;

namespace {

// An export of a block is far smaller.
constexpr std::size_t kSettingsLimit = 128 * 1024;

}  // namespace

FileName::FileName(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    name_.sink().put("standard input");
  } else {
    name_.sink().put('\'');
    toolkit::put_escaped(name_.sink(), path);
    name_.sink().put('\'');
  }
}

int open_input(const char* path) {
  if (std::strcmp(path, "-") == 0) return STDIN_FILENO;
  // O_NOCTTY keeps a terminal device opened here from becoming the controlling terminal.
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) Diagnostic() << "cannot open " << FileName(path).view() << ": " << SystemError{errno};
  return fd;
}

void close_input(int fd) {
  // Standard input is never closed, so the descriptor for "-" can be handed here like any other.
  if (fd != STDIN_FILENO) close(fd);
}

int spooled_settings(const char* path) {
  const int fd = open_input(path);
  if (fd < 0) return -1;
  nvstore::FileStatus status;
  // A regular file of at most kSettingsLimit bytes cannot block a reader and needs no copy;
  // anything else is copied, and a larger regular file is then refused as too long.
  if (nvstore::file_status(fd, "", 0, status) == 0 && S_ISREG(status.mode) && status.size <= kSettingsLimit)
    return fd;
  const int spool = memfd_create("nvconfig-settings", MFD_CLOEXEC);
  if (spool < 0) {
    Diagnostic() << "cannot hold " << FileName(path).view() << " in memory: " << SystemError{errno};
    close_input(fd);
    return -1;
  }
  char chunk[1024];
  std::size_t total = 0;
  int error = 0;
  bool too_long = false;
  for (;;) {
    const long n = nvstore::read_full(fd, chunk, sizeof chunk);
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    total += static_cast<std::size_t>(n);
    // Checked before the write, so the spool never holds more than the limit: exactly 131072 bytes
    // is 128 full chunks and passes, one byte more fails.
    too_long = total > kSettingsLimit;
    if (too_long) break;
    if (!nvstore::write_all(spool, chunk, static_cast<std::size_t>(n))) {
      error = errno;
      break;
    }
  }
  close_input(fd);
  // Rewound so that the caller reads from the first byte.
  if (error == 0 && !too_long && lseek(spool, 0, SEEK_SET) != 0) error = errno;
  if (error != 0 || too_long) {
    if (too_long)
      Diagnostic() << FileName(path).view() << " holds more than " << kSettingsLimit << " bytes";
    else
      Diagnostic() << "cannot read " << FileName(path).view() << ": " << SystemError{error};
    close(spool);
    return -1;
  }
  return spool;
}

}  // namespace nvconfig
