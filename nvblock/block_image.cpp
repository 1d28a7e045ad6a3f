#include "nvblock/block_image.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "nvstore/devices/descriptor_io.h"

namespace nvblock {
namespace {

constexpr std::size_t kBlock = nvstore::kBlockSize;

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string size_problem(const std::string& path, const std::string& size, std::optional<std::size_t> offset) {
  if (!offset) return path + ": " + size + " bytes; a block image is 8192 bytes (for a flash dump, give --offset)";
  return path + ": " + size + " bytes hold no 8192-byte block at offset " + std::to_string(*offset);
}

// A regular file: its size says where the block may lie.
std::optional<std::string> read_regular(const std::string& path, std::optional<std::size_t> offset,
                                        BlockImage& image) {
  const auto size = static_cast<std::uint64_t>(image.status.st_size);
  const std::size_t at = offset.value_or(0);
  if ((!offset && size != kBlock) || at > size || size - at < kBlock)
    return size_problem(path, std::to_string(size), offset);
  if (lseek(image.file.get(), static_cast<off_t>(at), SEEK_SET) < 0) return system_error("cannot read", path);
  const long n = nvstore::read_full(image.file.get(), image.stored, kBlock);
  if (n < 0) return system_error("cannot read", path);
  if (n < static_cast<long>(kBlock)) return path + ": the file ended early while it was read";
  image.offset = at;
  return std::nullopt;
}

// A pipe or a device: read up to the block and, without an offset, one byte
// more to tell that the input is a single block.
std::optional<std::string> read_stream(int fd, const std::string& path, std::optional<std::size_t> offset,
                                       BlockImage& image) {
  std::uint8_t chunk[65536];
  for (std::size_t skipped = 0, at = offset.value_or(0); skipped < at;) {
    const ssize_t n = nvstore::read_full(fd, chunk, std::min(sizeof chunk, at - skipped));
    if (n < 0) return system_error("cannot read", path);
    if (n == 0) return size_problem(path, std::to_string(skipped), offset);
    skipped += static_cast<std::size_t>(n);
  }
  const ssize_t n = nvstore::read_full(fd, image.stored, kBlock);
  if (n < 0) return system_error("cannot read", path);
  if (static_cast<std::size_t>(n) < kBlock) return size_problem(path, std::to_string(offset.value_or(0) + n), offset);
  if (!offset) {
    const ssize_t more = nvstore::read_full(fd, chunk, 1);
    if (more < 0) return system_error("cannot read", path);
    if (more > 0) return size_problem(path, "more than 8192", offset);
  }
  image.offset = offset.value_or(0);
  return std::nullopt;
}

// Removes a half-made file when the tool is interrupted or killed.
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

// What goes into the new file; false with errno set.
using Content = std::function<bool(int fd)>;

// Copies `size` bytes from `at` of the image's file to the same place of `to`
// (or, when `to` is a stream, to its end), with the block laid over its part.
bool copy_range(const BlockImage& image, int to, std::uint64_t at, std::uint64_t size, bool stream) {
  std::uint8_t chunk[65536];
  for (const std::uint64_t end = at + size; at < end;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, end - at));
    const ssize_t n = pread(image.file.get(), chunk, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under us
      return false;
    }
    const std::uint64_t got = at + static_cast<std::uint64_t>(n);
    const std::uint64_t from = std::max<std::uint64_t>(at, image.offset);
    const std::uint64_t until = std::min<std::uint64_t>(got, image.offset + kBlock);
    if (from < until) std::memcpy(chunk + (from - at), image.stored + (from - image.offset), until - from);
    if (stream) {
      if (!nvstore::write_all(to, chunk, static_cast<std::size_t>(n))) return false;
      at = got;
      continue;
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = pwrite(to, chunk + done, static_cast<std::size_t>(n) - done, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    at = got;
  }
  return true;
}

// The image's file with the new block at its offset, or the block alone. A
// flash dump's holes stay holes: only its data and the block are copied.
Content content_of(const BlockImage& image) {
  return [&image](int fd) {
    if (image.file.get() < 0 || !S_ISREG(image.status.st_mode)) return nvstore::write_all(fd, image.stored, kBlock);
    const auto size = static_cast<std::uint64_t>(image.status.st_size);
    struct stat output;
    if (fstat(fd, &output) != 0) return false;
    // Standard output is written in order, even into a file: it may hold
    // other output before. Some file systems (FAT through FUSE) cannot set a
    // size: then it is all copied in order too.
    if (fd == STDOUT_FILENO || !S_ISREG(output.st_mode) || ftruncate(fd, static_cast<off_t>(size)) != 0)
      return copy_range(image, fd, 0, size, true);
    if (!copy_range(image, fd, image.offset, kBlock, false)) return false;
    for (std::uint64_t at = 0; at < size;) {
      off_t data = lseek(image.file.get(), static_cast<off_t>(at), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
      if (data < 0) data = static_cast<off_t>(at);  // no hole support: copy it all
      off_t hole = lseek(image.file.get(), data, SEEK_HOLE);
      if (hole < 0) hole = static_cast<off_t>(size);
      if (!copy_range(image, fd, static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole - data), false))
        return false;
      at = static_cast<std::uint64_t>(hole);
    }
    return true;
  };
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

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<std::string> read_image(const std::string& path, std::optional<std::size_t> offset, ByteOrder order,
                                      BlockImage& image) {
  image.path = path;
  image.order = order;
  if (path == "-") return read_stream(STDIN_FILENO, "standard input", offset, image);
  image.file = Descriptor(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (image.file.get() < 0) return system_error("cannot open", path);
  if (fstat(image.file.get(), &image.status) != 0) return system_error("cannot stat", path);
  if (S_ISREG(image.status.st_mode)) return read_regular(path, offset, image);
  if (S_ISDIR(image.status.st_mode)) return path + " is a directory, not a block image";
  return read_stream(image.file.get(), path, offset, image);
}

std::optional<std::string> read_for_change(const std::string& path, std::optional<std::size_t> offset,
                                           ByteOrder order, const ChangeTarget& where, BlockImage& image) {
  if (where.output) {
    if (auto error = read_image(path, offset, order, image)) return error;
    if (!S_ISREG(image.status.st_mode) && offset)
      return path + ": with --offset, a change reads a regular file, whose other bytes it copies";
    return std::nullopt;
  }
  if (path == "-") return "a change needs an image file, not standard input (or --output FILE)";

  // A symbolic link stays; the file it names is replaced. Anything but a
  // regular file is refused before it is opened: opening a FIFO waits, and
  // a device is no image to replace.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return system_error("cannot find", path);
  image.target = resolved;
  std::free(resolved);
  struct stat before;
  if (stat(image.target.c_str(), &before) != 0) return system_error("cannot stat", image.target);
  if (!S_ISREG(before.st_mode))
    return image.target + " is not a regular file; a change replaces only regular files (--output FILE writes the result elsewhere)";
  if (before.st_nlink > 1 && !where.cut_links)
    return image.target + " has " + std::to_string(before.st_nlink) +
           " hard links, which replacing it would cut; it was not changed (--cut-links replaces it anyway)";

  image.path = path;
  image.order = order;
  image.file = Descriptor(open(image.target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (image.file.get() < 0) return system_error("cannot write", image.target);
  if (fstat(image.file.get(), &image.status) != 0) return system_error("cannot stat", image.target);
  if (!S_ISREG(image.status.st_mode) || image.status.st_ino != before.st_ino || image.status.st_dev != before.st_dev)
    return image.target + " changed while it was opened; it was not changed";
  return read_regular(path, offset, image);
}

void seal(nvstore::Block& stored, ByteOrder order) {
  toolkit::store_word(stored + nvstore::kChecksumOffset, nvstore::block_checksum(stored), order);
}

std::optional<std::string> write_change(BlockImage& image, const ChangeTarget& where) {
  seal(image.stored, image.order);
  const Content content = content_of(image);
  if (where.output) {
    if (*where.output != "-") return create_file(*where.output, content);
    if (isatty(STDOUT_FILENO)) return "a block image is binary; it is not written to a terminal";
    std::fflush(stdout);
    if (!content(STDOUT_FILENO)) return system_error("cannot write", "standard output");
    return std::nullopt;
  }

  std::string temporary;
  RemoveOnSignal cleanup;
  if (auto error = write_temporary(image.target, content, &image.status, temporary, cleanup))
    return error;
  if (rename(temporary.c_str(), image.target.c_str()) != 0) {
    const std::string error = system_error("cannot replace", image.target);
    unlink(temporary.c_str());
    return error;
  }
  return sync_directory(image.target);
}

std::optional<std::string> create_image(const std::string& path, const nvstore::Block& stored) {
  const Content content = [&stored](int fd) { return nvstore::write_all(fd, stored, kBlock); };
  if (path != "-") return create_file(path, content);
  if (isatty(STDOUT_FILENO)) return "a block image is binary; it is not written to a terminal";
  std::fflush(stdout);
  if (!content(STDOUT_FILENO)) return system_error("cannot write", "standard output");
  return std::nullopt;
}

}  // namespace nvblock
