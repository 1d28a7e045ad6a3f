// backup and restore: the block copied to a file, and a file's block
// written back.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvconfig/block_change.h"
#include "nvconfig/commands.h"
#include "nvconfig/input_files.h"
#include "nvconfig/output.h"
#include "nvstore/devices/descriptor_io.h"
#include "toolkit/io/diagnostic.h"

namespace nvconfig {

using nvstore::kBlockSize;
using toolkit::Diagnostic;
using toolkit::Quoted;
using toolkit::SystemError;

int backup(const Options& options, Workspace& blocks) {
  const char* path = options.args[0];
  const bool to_standard_output = std::strcmp(path, "-") == 0;
  if (to_standard_output && isatty(STDOUT_FILENO)) {
    Diagnostic() << "a backup is 8192 bytes of binary data, not for a terminal: name a FILE, or send standard "
                    "output to a file or a pipe";
    return kFailed;
  }
  // The file is made only once the lock is held and the block read, and
  // the lock is held until it is written.
  PartitionSession session(*options.partition, blocks.scratch);
  if (!session.lock(Access::Read, options.wait_seconds) || !session.load(blocks.stored)) return kFailed;
  const nvstore::Block& stored = blocks.stored;
  if (to_standard_output) {
    standard_output().put(std::string_view(reinterpret_cast<const char*>(stored), kBlockSize));
  } else {
    // A backup may be the only copy of a unit's configuration, secrets
    // included: never replace a file, and let only its owner read it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      Diagnostic message;
      message << "cannot create " << Quoted{path} << ": " << SystemError{error};
      if (error == EEXIST) message << " (a backup never replaces a file: name a new one)";
      return kFailed;
    }
    const bool written = nvstore::write_all(fd, stored, kBlockSize) && (fsync(fd) == 0 || errno == EINVAL);
    const int error = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
      unlink(path);
      Diagnostic() << "cannot write " << Quoted{path} << ": " << SystemError{written ? errno : error};
      return kFailed;
    }
  }
  warned_as_damaged(options.partition->path, stored, "the backup holds it as it is");
  return kOk;
}

int restore(const Options& options, Workspace& blocks) {
  nvstore::Block& image = blocks.work;
  const FileName name(options.args[0]);
  const int fd = open_input(options.args[0]);
  if (fd < 0) return kFailed;
  char extra;
  const long size = nvstore::read_full(fd, image, sizeof image);
  const long more = size == static_cast<long>(kBlockSize) ? nvstore::read_full(fd, &extra, 1) : 0;
  const int error = errno;
  close_input(fd);
  if (size < 0 || more < 0) {
    Diagnostic() << "cannot read " << name.view() << ": " << SystemError{error};
    return kFailed;
  }
  if (more > 0) {
    Diagnostic() << name.view()
                 << " holds more than 8192 bytes; a block image, as 'nvconfig backup' writes it, holds 8192";
    return kFailed;
  }
  if (size != static_cast<long>(kBlockSize)) {
    Diagnostic() << name.view() << " holds " << static_cast<std::uint64_t>(size)
                 << " bytes; a block image, as 'nvconfig backup' writes it, holds 8192";
    return kFailed;
  }
  Reason why;
  if (refused_as_cut_off(image, name.view())) return kFailed;
  if (!options.force && toolkit::put_refusal(why.sink(), image, kOrder, kNoOrderAdvice)) {
    Diagnostic() << name.view() << " is damaged: " << why.view()
                 << "; nothing was written ('nvconfig verify --image FILE' lists every finding, --force writes it "
                    "anyway)";
    return kFailed;
  }

  PartitionSession session(*options.partition, blocks.scratch);
  if (!session.lock(Access::Change, options.wait_seconds)) return kFailed;
  // A block that cannot be read is what a restore is for: it goes on.
  const bool loaded = session.load(blocks.stored);
  if (!loaded) Diagnostic() << "writing " << name.view() << " over it";
  // The save writes a fresh checksum; with it the image may be there already.
  const std::uint32_t checksum = nvstore::block_checksum(image);
  std::memcpy(image + nvstore::kChecksumOffset, &checksum, sizeof checksum);
  if (loaded && std::memcmp(blocks.stored, image, sizeof image) == 0) return kOk;
  return save(options, session, image, loaded ? &blocks.stored : nullptr) ? kOk : kFailed;
}

}  // namespace nvconfig
