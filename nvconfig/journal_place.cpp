/*
 * Holds the journal's directory to rules before its files are handed out: UnitJournalPlace::open
 * opens it through the core's JournalDirectory, refuses one the core faults or one on tmpfs or
 * ramfs, then checks in turn the directories its path names, those it really lies under by walking
 * "..", and its journal files. Each refusal is said on standard error and returned as the failing
 * call's errno or EPERM. make creates the directory with mode 0700; unmake removes it.
 */
#include "nvconfig/journal_place.h"

#include <fcntl.h>
#include <sys/stat.h>  // S_ISREG
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvconfig/output.h"
#include "nvstore/core/journal.h"
#include "nvstore/devices/file_status.h"
#include "toolkit/io/diagnostic.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Quoted;
using toolkit::SystemError;
namespace {

// File systems that a reboot empties.
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458f6;

// How deep the directories above it may go before the walk gives up.
constexpr int kDepthLimit = 64;

// Why a directory may not hold the journal or lie above it, or nullptr.
const char* fault_text(nvstore::DirectoryFault fault) {
  switch (fault) {
    case nvstore::DirectoryFault::None:
      return nullptr;
    case nvstore::DirectoryFault::OtherOwner:
      return "belongs to another user";
    case nvstore::DirectoryFault::Writable:
      return "may be written by others";
    case nvstore::DirectoryFault::Unexamined:
      break;
  }
  // Unexamined and any value outside the enumeration end here.
  return "cannot be examined";
}

const char* unfit_above(const nvstore::FileStatus& status) {
  return fault_text(nvstore::directory_fault(status.owner, status.mode, true));
}

// Every directory the path names on the way down: "/", "/data" for
// "/data/nvconfig". Through them a link could be swapped.
bool named_directories_fit(const char* path) {
  char prefix[512];
  const std::size_t length = std::strlen(path);
  if (length >= sizeof prefix) {
    Diagnostic() << "the journal's directory " << Quoted{path} << " has a path too long to check";
    return false;
  }
  for (std::size_t end = 0; end < length; ++end) {
    if (path[end] != '/') continue;
    // For "/data/nvconfig" the slashes at 0 and 5 give "/" and "/data"; the last component, the
    // directory itself, is judged by the core when it is opened. A relative path's prefixes are
    // looked up from the current directory.
    std::memcpy(prefix, path, end == 0 ? 1 : end);
    prefix[end == 0 ? 1 : end] = '\0';
    nvstore::FileStatus status;
    const char* why = nvstore::file_status(AT_FDCWD, prefix, 0, status) != 0
                          ? fault_text(nvstore::DirectoryFault::Unexamined)
                          : unfit_above(status);
    if (why != nullptr) {
      Diagnostic() << Quoted{prefix} << ", above the journal's directory " << Quoted{path} << ", " << why;
      return false;
    }
  }
  return true;
}

// The directories the journal's really lies in, up to the root, whatever
// links its path took.
bool directories_above_fit(int directory, const char* path) {
  nvstore::FileStatus below;
  if (nvstore::file_status(directory, "", 0, below) != 0) return false;
  int at = directory;
  // Each step opens ".." of the last directory reached; the root is found when ".." is the same
  // file as the directory below it, since the root is its own parent.
  for (int depth = 0; depth < kDepthLimit; ++depth) {
    const int up = openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The caller's descriptor is never closed here, only those this walk opened.
    if (at != directory) close(at);
    nvstore::FileStatus status;
    const bool examined = up >= 0 && nvstore::file_status(up, "", 0, status) == 0;
    if (!examined || nvstore::same_file(status, below)) {
      if (up >= 0) close(up);
      if (examined) return true;  // the root
      Diagnostic() << "a directory above the journal's directory " << Quoted{path} << " cannot be examined";
      return false;
    }
    if (const char* why = unfit_above(status)) {
      close(up);
      Diagnostic() << "a directory above the journal's directory " << Quoted{path} << ", reached through a link in its "
                << "path, " << why;
      return false;
    }
    below = status;
    at = up;
  }
  if (at != directory) close(at);
  Diagnostic() << "the journal's directory " << Quoted{path} << " lies more than " << kDepthLimit << " directories deep";
  return false;
}

// The journal's files, under their names and while written.
bool files_fit(int directory, const char* path) {
  for (const char* file : nvstore::kJournalFileNames) {
    // The name, then the name while it is written.
    char name[32];
    const std::size_t length = std::strlen(file);
    std::memcpy(name, file, length + 1);
    for (int temporary = 0; temporary < 2; ++temporary) {
      if (temporary == 1) std::memcpy(name + length, nvstore::kTemporarySuffix, sizeof nvstore::kTemporarySuffix);
      nvstore::FileStatus status;
      // Names that do not exist are passed over; any that exists without being a regular file, a
      // symbolic link among them since links are not followed, is refused.
      if (nvstore::file_status(directory, name, AT_SYMLINK_NOFOLLOW, status) != 0 || S_ISREG(status.mode)) continue;
      Diagnostic() << "the journal's directory " << Quoted{path} << " holds " << Quoted{name}
                << ", which is not a regular file: remove it";
      return false;
    }
  }
  return true;
}

}  // namespace

int UnitJournalPlace::open(void* self, const char* path, nvstore::JournalFiles* files) {
  auto& p = *static_cast<UnitJournalPlace*>(self);
  int error = p.directory_.open(path);
  // A missing directory comes back without a message, for the caller to tell of, as
  // say_journal_missing does.
  if (error == ENOENT) return error;
  // A fault the core found is told before any other open error.
  if (const char* why = fault_text(p.directory_.fault())) {
    Diagnostic message;
    message << "the journal's directory " << Quoted{path} << " " << why;
    if (p.directory_.fault() == nvstore::DirectoryFault::Writable) message << " (chmod 0700 it)";
    return error;
  }
  if (error != 0) {
    Diagnostic message;
    message << "cannot open the journal's directory " << Quoted{path} << ": ";
    if (error == ELOOP || error == ENOTDIR)
      message << "it is a symbolic link, which is not followed, or no directory";
    else
      message << SystemError{error};
    return error;
  }
  const int fd = p.directory_.descriptor();
  struct statfs filesystem;
  if (fstatfs(fd, &filesystem) != 0) {
    error = errno;
    Diagnostic() << "cannot examine the journal's directory " << Quoted{path} << ": " << SystemError{error};
    return error;
  }
  const auto type = static_cast<unsigned long>(filesystem.f_type);
  if (type == kTmpfs || type == kRamfs) {
    Diagnostic() << "the journal's directory " << Quoted{path}
                 << " lies on a file system in memory, which a reboot empties: name one on flash or disk";
    return EPERM;
  }
  // The checks run in this order and stop at the first refusal, which has already said why; only
  // after all pass are the files handed out.
  if (!named_directories_fit(path) || !directories_above_fit(fd, path) || !files_fit(fd, path)) return EPERM;
  *files = p.directory_.files();
  return 0;
}

int UnitJournalPlace::make(void*, const char* path) {
  if (mkdir(path, 0700) == 0) return 0;
  const int error = errno;
  // EEXIST comes back without a message, leaving the caller to treat an existing directory as it
  // will.
  if (error != EEXIST)
    Diagnostic() << "cannot make the journal's directory " << Quoted{path} << ": " << SystemError{error};
  return error;
}

// The result of rmdir is not checked: a directory that is not empty, or already gone, stays as it
// is.
void UnitJournalPlace::unmake(void*, const char* path) { rmdir(path); }

}  // namespace nvconfig
