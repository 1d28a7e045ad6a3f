#include "nvblock/block_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvblock/file_replacement.h"
#include "nvblock/image_lock.h"
#include "nvstore/devices/descriptor_io.h"

namespace nvblock {
namespace {

constexpr std::size_t kBlock = nvstore::kBlockSize;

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

// Opens the image that a change replaces, read and write, and locks it
// exclusively until the tool ends, past the rename. `replaced` says that
// the path named another file once the lock was held.
std::optional<std::string> open_locked(const std::string& path, const ChangeTarget& where, BlockImage& image,
                                       bool& replaced) {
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

  image.file = Descriptor(open(image.target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (image.file.get() < 0) return system_error("cannot write", image.target);
  if (fstat(image.file.get(), &image.status) != 0) return system_error("cannot stat", image.target);
  if (!S_ISREG(image.status.st_mode) || image.status.st_ino != before.st_ino || image.status.st_dev != before.st_dev)
    return image.target + " changed while it was opened; it was not changed";
  if (auto error = lock_image(image.file.get(), nvstore::LockMode::Exclusive, image.target)) return error;
  // What the file holds now, its size and mode, is what the lock guards.
  if (fstat(image.file.get(), &image.status) != 0) return system_error("cannot stat", image.target);
  struct stat now;
  replaced = stat(image.target.c_str(), &now) != 0 || now.st_ino != image.status.st_ino ||
             now.st_dev != image.status.st_dev;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_image(const std::string& path, std::optional<std::size_t> offset, ByteOrder order,
                                      BlockImage& image) {
  image.path = path;
  image.order = order;
  if (path == "-") return read_stream(STDIN_FILENO, "standard input", offset, image);
  image.file = Descriptor(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (image.file.get() < 0) return system_error("cannot open", path);
  if (fstat(image.file.get(), &image.status) != 0) return system_error("cannot stat", path);
  if (S_ISREG(image.status.st_mode)) {
    // Shared: a save in place (nvconfig --image) is never read half done.
    if (auto error = lock_image(image.file.get(), nvstore::LockMode::Shared, path)) return error;
    return read_regular(path, offset, image);
  }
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

  image.path = path;
  image.order = order;
  // The lock is on the file: one that another change renamed over it while
  // this one waited is no longer what the path names, so the file the path
  // names now is opened and locked again.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool replaced = false;
    if (auto error = open_locked(path, where, image, replaced)) return error;
    if (!replaced) return read_regular(path, offset, image);
  }
  return image.target + " was replaced " + std::to_string(kAttempts) + " times while it was locked; it was not changed";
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
  return replace_file(image.target, image.status, content);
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
