/*
 * Makes the names an image is known by: full_path puts the current directory in front of a
 * relative file name, and name_in_journal fits that full path into the journal's name field,
 * shortening a long one with a checksum.
 */
#include "nvconfig/image_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "nvstore.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/value_text.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Quoted;
using toolkit::SystemError;

bool full_path(const char* file, char (&path)[PATH_MAX]) {
  std::size_t length = 0;
  if (file[0] != '/') {
    // The system call, not getcwd(), which would link the heap in for its
    // own buffer. A directory no longer reachable from the root has no
    // full path ("(unreachable)/...").
    const long got = syscall(SYS_getcwd, path, sizeof path);
    // got is the length the system call returned, or negative on failure; a current directory
    // beyond the root's reach comes back without a leading '/' and is refused as ENOENT.
    if (got <= 0 || path[0] != '/') {
      Diagnostic() << "cannot name the image " << Quoted{file} << " by its full path: "
                << SystemError{got < 0 ? errno : ENOENT};
      return false;
    }
    length = std::strlen(path);
    // Only "/" already ends in a slash.
    if (path[length - 1] != '/') path[length++] = '/';
  }
  const std::size_t size = std::strlen(file) + 1;
  if (length + size > sizeof path) {
    Diagnostic() << "the image " << Quoted{file} << " has a full path too long for this system";
    return false;
  }
  std::memcpy(path + length, file, size);
  return true;
}

const char* name_in_journal(const char* path, char (&name)[nvstore::kPartitionNameSize]) {
  const std::string_view whole = path;
  // With N = sizeof name, a path of up to N-1 bytes is used as it is; a longer one keeps its first
  // N-12 bytes, leaving 11 for '#' and the checksum's hex text before the final NUL.
  if (whole.size() < sizeof name) return path;
  toolkit::BufferSink out(name, sizeof name - 1);
  out.sink().put(toolkit::slice(whole, 0, sizeof name - 1 - 11));
  out.sink().put('#');
  toolkit::put_hex_word(out.sink(), cyg_crc32(path, static_cast<int>(whole.size())));
  name[out.text().size()] = '\0';
  return name;
}

}  // namespace nvconfig
