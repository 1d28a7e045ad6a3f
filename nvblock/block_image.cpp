#include "block_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nvblock {
namespace {

constexpr ByteOrder kNative = std::endian::native == std::endian::big ? ByteOrder::Big : ByteOrder::Little;

// Reverses the 4-byte number values (types 1, 2 and 5) in place; the record
// headers, keys and texts have no byte order.
void swap_numbers(nvstore::Block& block) {
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next()) {
    const nvstore::Record& r = walk.record();
    if ((r.type == 1 || r.type == 2 || r.type == 5) && r.value_bytes_in_block() >= 4)
      std::reverse(block + r.value(), block + r.value() + 4);
  }
}

std::uint32_t read_word(const std::uint8_t* p, ByteOrder order) {
  return order == ByteOrder::Big
             ? std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]
             : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

void write_word(std::uint8_t* p, std::uint32_t value, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::Big ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<std::uint8_t>(value >> shift);
  }
}

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `bytes` to a new temporary file beside `path`; returns its name.
std::optional<std::string> write_temporary(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                           mode_t mode, std::string& temporary) {
  temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return system_error("cannot create a temporary file for", path);
  const bool ok = write_all(fd, bytes) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  const std::string error = ok ? "" : system_error("cannot write", temporary);
  if (close(fd) != 0 || !ok) {
    unlink(temporary.c_str());
    return error.empty() ? system_error("cannot write", temporary) : error;
  }
  return std::nullopt;
}

// What open() would give a new file: 0666 less the umask.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The block as it is stored: numbers in `order`, a fresh checksum.
void to_stored(const nvstore::Block& block, ByteOrder order, std::uint8_t* stored) {
  std::memcpy(stored, block, nvstore::kBlockSize);
  nvstore::Block& as_stored = *reinterpret_cast<nvstore::Block*>(stored);
  if (order != kNative) swap_numbers(as_stored);
  write_word(stored + nvstore::kChecksumOffset, nvstore::block_checksum(as_stored), order);
}

std::optional<std::string> read_all(int fd, const std::string& path, std::vector<std::uint8_t>& file) {
  std::uint8_t chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) file.insert(file.end(), chunk, chunk + n);
  if (n < 0) return system_error("cannot read", path);
  return std::nullopt;
}

}  // namespace

std::uint32_t BlockImage::stored_checksum(ByteOrder read_as) const {
  return read_word(stored() + nvstore::kChecksumOffset, read_as);
}

std::uint32_t BlockImage::computed_checksum() const {
  nvstore::Block as_stored;
  std::memcpy(as_stored, stored(), sizeof as_stored);
  return nvstore::block_checksum(as_stored);
}

std::optional<std::string> read_image(const std::string& path, std::optional<std::size_t> offset,
                                      ByteOrder order, BlockImage& image) {
  std::vector<std::uint8_t> file;
  if (path == "-") {
    if (auto error = read_all(STDIN_FILENO, "standard input", file)) return error;
  } else {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return system_error("cannot open", path);
    auto error = read_all(fd, path, file);
    close(fd);
    if (error) return error;
  }

  const std::size_t at = offset.value_or(0);
  if (!offset && file.size() != nvstore::kBlockSize)
    return path + ": " + std::to_string(file.size()) + " bytes; a block image is 8192 bytes (for a flash dump, give --offset)";
  if (at > file.size() || file.size() - at < nvstore::kBlockSize)
    return path + ": " + std::to_string(file.size()) + " bytes hold no 8192-byte block at offset " + std::to_string(at);

  image.path = path;
  image.file = std::move(file);
  image.offset = at;
  image.order = order;
  std::memcpy(image.block, image.stored(), nvstore::kBlockSize);
  if (order != kNative) swap_numbers(image.block);
  return std::nullopt;
}

std::optional<std::string> write_image(BlockImage& image, bool force) {
  std::vector<std::uint8_t> file = image.file;
  to_stored(image.block, image.order, file.data() + image.offset);

  // A symbolic link stays; the file it names is replaced.
  char* resolved = realpath(image.path.c_str(), nullptr);
  if (resolved == nullptr) return system_error("cannot find", image.path);
  const std::string target = resolved;
  std::free(resolved);
  struct stat original;
  if (stat(target.c_str(), &original) != 0) return system_error("cannot stat", target);
  if (original.st_nlink > 1 && !force)
    return target + " has " + std::to_string(original.st_nlink) +
           " hard links, which replacing it would cut; it was not changed (--force replaces it anyway)";
  const int writable = open(target.c_str(), O_WRONLY);
  if (writable < 0) return system_error("cannot write", target);
  close(writable);

  std::string temporary;
  if (auto error = write_temporary(target, file, original.st_mode & 07777, temporary)) return error;
  const bool kept_owner = chown(temporary.c_str(), original.st_uid, original.st_gid) == 0 &&
                          chmod(temporary.c_str(), original.st_mode & 07777) == 0;
  if (!kept_owner || rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string error = system_error(kept_owner ? "cannot replace" : "cannot keep the owner and mode of", target);
    unlink(temporary.c_str());
    return error;
  }
  image.file = std::move(file);
  return std::nullopt;
}

std::optional<std::string> create_image(const std::string& path, const nvstore::Block& block, ByteOrder order) {
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0)
    return path + (S_ISDIR(existing.st_mode) ? " is a directory; nvblock new makes a file"
                                             : " exists already; nvblock new does not replace a file");
  std::vector<std::uint8_t> bytes(nvstore::kBlockSize);
  to_stored(block, order, bytes.data());
  std::string temporary;
  if (auto error = write_temporary(path, bytes, new_file_mode(), temporary)) return error;
  // link() never replaces an existing file, unlike rename().
  const int linked = link(temporary.c_str(), path.c_str());
  const int link_errno = errno;
  unlink(temporary.c_str());
  if (linked != 0) {
    errno = link_errno;
    return link_errno == EEXIST ? path + " exists already; nvblock new does not replace a file"
                                : system_error("cannot create", path);
  }
  return std::nullopt;
}

}  // namespace nvblock
