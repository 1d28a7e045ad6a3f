#include "nvblock/file_replacement.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "nvblock/files.h"

namespace nvblock {
namespace {

// Removes a half-made file when the tool is interrupted or killed. The
// signal handler can reach nothing but these.
volatile std::sig_atomic_t g_armed = 0;
char g_doomed[4096];

void remove_and_die(int signal) {
  if (g_armed) unlink(g_doomed);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

class RemoveOnSignal {
 public:
  RemoveOnSignal() = default;
  explicit RemoveOnSignal(const std::string& path) { arm(path); }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  ~RemoveOnSignal() { disarm(); }
  void disarm() { g_armed = 0; }

  void arm(const std::string& path) {
    static const bool installed = [] {
      for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller ignores (a background job of a script) stays
        // ignored: the change then goes on to its end.
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        std::signal(s, remove_and_die);
      }
      return true;
    }();
    (void)installed;
    g_armed = 0;
    const std::size_t size = std::min(path.size(), sizeof g_doomed - 1);
    std::memcpy(g_doomed, path.data(), size);
    g_doomed[size] = '\0';
    g_armed = path.size() < sizeof g_doomed;
  }
};

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or link is durable once its directory is. File systems that
// cannot sync a directory say so with EINVAL, which leaves nothing to do.
std::optional<std::string> sync_directory(const std::string& path) {
  const std::string directory = directory_of(path);
  Descriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || (fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP))
    return system_error("cannot sync the directory", directory);
  return std::nullopt;
}

// A new temporary file beside `path`, never following a link. It is named
// after the file, whose name is cut where the suffix would take the whole
// past the 255 bytes a name may have.
Descriptor create_temporary(const std::string& path, std::string& temporary, RemoveOnSignal& cleanup, mode_t mode) {
  constexpr std::size_t kLongestName = 255, kSuffix = 14;  // ".%08x.tmp"
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string stem = path.substr(0, name_start + std::min(path.size() - name_start, kLongestName - kSuffix));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) random = static_cast<std::uint32_t>(getpid() + attempt);
    char suffix[kSuffix + 1];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", random);
    temporary = stem + suffix;
    cleanup.arm(temporary);  // before it exists, so that no signal can leave it behind
    Descriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) return fd;
    cleanup.disarm();
    if (errno != EEXIST) return fd;
  }
  return Descriptor();
}

std::optional<std::string> exists_already(const std::string& path) {
  struct stat existing;
  if (lstat(path.c_str(), &existing) != 0) return std::nullopt;
  return path + (S_ISDIR(existing.st_mode) ? " is a directory; a new image is a file"
                                           : " exists already; a new image never replaces a file");
}

// Gives the open file the owner and mode of `original`, where it does not
// have them already: file systems without owners (FAT) cannot change them,
// but then the new file has them as the old one had.
std::optional<std::string> keep_owner_and_mode(int fd, const struct stat& original, const std::string& path) {
  struct stat now;
  if (fstat(fd, &now) != 0) return system_error("cannot stat the new file for", path);
  // Owner first: changing it may clear the set-id bits of the mode.
  if ((now.st_uid != original.st_uid || now.st_gid != original.st_gid) &&
      fchown(fd, original.st_uid, original.st_gid) != 0)
    return system_error("cannot keep the owner (uid " + std::to_string(original.st_uid) + ", gid " +
                            std::to_string(original.st_gid) + ") of",
                        path) + "; it was not changed";
  if (fstat(fd, &now) != 0) return system_error("cannot stat the new file for", path);
  if ((now.st_mode & 07777) != (original.st_mode & 07777) && fchmod(fd, original.st_mode & 07777) != 0)
    return system_error("cannot keep the mode of", path) + "; it was not changed";
  return std::nullopt;
}

// Writes the whole content into a fresh temporary file beside `path`; with
// `original`, the file gets its owner and mode.
std::optional<std::string> write_temporary(const std::string& path, const Content& content,
                                           const struct stat* original, std::string& temporary,
                                           RemoveOnSignal& cleanup) {
  // A replacement is private until it has the old file's mode; a new file
  // gets what open() gives any new file.
  Descriptor fd = create_temporary(path, temporary, cleanup, original ? 0600 : 0666);
  if (fd.get() < 0) return system_error("cannot create a temporary file beside", path);
  std::optional<std::string> error;
  if (!content(fd.get()))
    error = system_error("cannot write", temporary);
  else if (original && (error = keep_owner_and_mode(fd.get(), *original, path)))
    ;
  else if (fsync(fd.get()) != 0 || close(fd.release()) != 0)
    error = system_error("cannot write", temporary);
  if (error) unlink(temporary.c_str());
  return error;
}

// Where links cannot be made (FAT, exFAT, many network shares), the file is
// created in place; it still never replaces one, but an interrupted run can
// leave it short, so it is removed on failure.
std::optional<std::string> create_in_place(const std::string& path, const Content& content) {
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return exists_already(path);
    return system_error("cannot create", path);
  }
  RemoveOnSignal cleanup(path);
  if (!content(fd.get()) || fsync(fd.get()) != 0 || close(fd.release()) != 0) {
    const std::string error = system_error("cannot write", path);
    unlink(path.c_str());
    return error;
  }
  return sync_directory(path);
}

bool cannot_link_here(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EMLINK; }

}  // namespace

std::optional<std::string> create_file(const std::string& path, const Content& content) {
  if (auto exists = exists_already(path)) return exists;
  std::string temporary;
  RemoveOnSignal cleanup;
  if (auto error = write_temporary(path, content, nullptr, temporary, cleanup)) return error;
  // link() and RENAME_NOREPLACE never replace an existing file, unlike rename().
  if (link(temporary.c_str(), path.c_str()) == 0) {
    unlink(temporary.c_str());
    return sync_directory(path);
  }
  int failure = errno;
  if (cannot_link_here(failure)) {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
      return sync_directory(path);
    failure = errno;
    if (failure == EINVAL || failure == ENOSYS || failure == EOPNOTSUPP) {
      unlink(temporary.c_str());
      return create_in_place(path, content);
    }
  }
  unlink(temporary.c_str());
  errno = failure;
  if (failure == EEXIST) return exists_already(path).value_or(path + " exists already");
  return system_error("cannot create", path);
}

std::optional<std::string> replace_file(const std::string& target, const struct stat& original,
                                        const Content& content) {
  std::string temporary;
  RemoveOnSignal cleanup;
  if (auto error = write_temporary(target, content, &original, temporary, cleanup)) return error;
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string error = system_error("cannot replace", target);
    unlink(temporary.c_str());
    return error;
  }
  return sync_directory(target);
}

}  // namespace nvblock
