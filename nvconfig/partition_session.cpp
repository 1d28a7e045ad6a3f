#include "partition_session.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "block_storage.h"
#include "output.h"

namespace nvconfig {
namespace {

constexpr unsigned kTriesPerSecond = 20;

nvstore::Block g_scratch;
nvstore::Block g_now;  // what a failed save left

// Why the core's load or save failed, kept for a message of our own.
struct CoreFailure {
  nvstore::Message message{nvstore::MessageKind::OpenFailed, 0, 0, {}};
  bool failed = false;
  nvstore::MessageSink sink() {
    return {[](void* self, const nvstore::Message& m) {
              auto& f = *static_cast<CoreFailure*>(self);
              f.message = m;
              f.failed = true;
            },
            this};
  }
};

// What went wrong in a save, in a few words.
void put_save_failure(Message& out, const nvstore::Message& m) {
  switch (m.kind) {
    case nvstore::MessageKind::UnlockFailed:
      out << "the partition refused to unlock its first erase blocks";
      break;
    case nvstore::MessageKind::EraseFailed:
      out << "the erase failed";
      break;
    case nvstore::MessageKind::WriteFailed:
      out << "the write failed: " << SystemError{m.error};
      break;
    default:
      out << "what was read back is not what was written";
      break;
  }
}

// Why the device could not be opened, and what may help.
void say_cannot_open(const char* path, Access access, int error) {
  Message message;
  message << "cannot open " << path << (access == Access::Change ? " to change it: " : ": ") << SystemError{error};
  if (error == EACCES || error == EPERM || error == EROFS)
    message << " (run nvconfig as a user who may " << (access == Access::Change ? "write" : "read") << " it)";
}

// Loads through a device opened for `access`; says why not into `failure`.
bool load_from(const Partition& partition, Access access, nvstore::Block& block, CoreFailure& failure) {
  nvstore::FlashDevice device{};
  if (const int error = partition.open(partition.context, access, &device)) {
    say_cannot_open(partition.path, access, error);
    return false;
  }
  return nvstore::load_block(device, block, g_scratch, failure.sink()) == 0;
}

}  // namespace

nvstore::Block& scratch_block() { return g_scratch; }

bool PartitionSession::lock(Access access, unsigned wait_seconds) {
  const char* path = partition_.path;
  int error = partition_.lock(partition_.context, access);
  if (error == EWOULDBLOCK && wait_seconds > 0) {
    Message() << "another call is using " << path << "; waiting up to " << wait_seconds << " s";
    for (unsigned long tries = 0; tries < static_cast<unsigned long>(wait_seconds) * kTriesPerSecond; ++tries) {
      // A poll of no descriptors waits a number of milliseconds. nanosleep
      // takes a time_t, which the C library may pass through a 32-bit time
      // system call that a kernel can lack; then it would not wait at all.
      if (poll(nullptr, 0, 1000 / kTriesPerSecond) != 0 && errno != EINTR) {
        Message() << "cannot wait for " << path << ": " << SystemError{errno};
        release();
        return false;
      }
      error = partition_.lock(partition_.context, access);
      if (error != EWOULDBLOCK) break;
    }
  }
  if (error == 0) {
    locked_ = true;
    return true;
  }
  if (error == EWOULDBLOCK) {
    Message() << path << " is busy: another call held its lock for " << wait_seconds
              << " s; nothing was done (try again later, or wait longer with --wait SECONDS)";
  } else if (error == ENOSYS) {
    Message() << "cannot lock " << path << ": " << SystemError{error}
              << " (this kernel was built without file locks, CONFIG_FILE_LOCKING)";
  } else {
    say_cannot_open(path, Access::Read, error);
  }
  release();
  return false;
}

void PartitionSession::release() {
  partition_.close(partition_.context);
  locked_ = false;
}

bool PartitionSession::load(nvstore::Block& block) {
  CoreFailure failure;
  if (load_from(partition_, Access::Read, block, failure)) return true;
  if (!failure.failed) return false;  // said already
  Message message;
  message << "cannot read the block from " << partition_.path << ": ";
  if (failure.message.error != 0)
    message << SystemError{failure.message.error};
  else
    message << "it ends after " << static_cast<std::uint64_t>(failure.message.number) << " bytes, short of a block of "
            << static_cast<std::uint64_t>(nvstore::kBlockSize);
  return false;
}

PartitionSession::After PartitionSession::save(nvstore::Block& block, const nvstore::Block* before,
                                               const char* way_back) {
  CoreFailure failure;
  {
    SignalsHeldBack held;
    nvstore::FlashDevice device{};
    const int error = partition_.open(partition_.context, Access::Change, &device);
    if (error != 0) {
      say_cannot_open(partition_.path, Access::Change, error);
      return After::Before;
    }
    if (nvstore::save_block(device, block, g_scratch, failure.sink()) == 0) return After::Saved;
  }

  // What the failed save left on the partition decides what to do next.
  CoreFailure reread;
  const bool loaded = load_from(partition_, Access::Read, g_now, reread);
  After now = After::Other;
  if (loaded && before != nullptr && std::memcmp(g_now, *before, sizeof g_now) == 0)
    now = After::Before;
  else if (loaded && std::memcmp(g_now, block, sizeof g_now) == 0)
    now = After::New;
  Message message;
  message << "the save failed: ";
  put_save_failure(message, failure.message);
  message << "; ";
  if (now == After::Before) {
    message << partition_.path << " still holds the block it held before";
  } else if (now == After::New) {
    message << partition_.path << " holds the new block all the same ('nvconfig verify' checks it)";
  } else {
    message << partition_.path << " may hold a damaged block now: " << way_back;
  }
  return now;
}

}  // namespace nvconfig
