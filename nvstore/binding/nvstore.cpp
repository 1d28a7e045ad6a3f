// The exported C interface: the core over the process's one block, the MTD
// device /dev/mtd5 with its lock (a block image in its place where
// /etc/nvstore.conf says flash=image), the journal that file names, and
// standard output.
#include "nvstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "nvstore/core/block_condition.h"
#include "nvstore/core/block_storage.h"
#include "nvstore/core/journaled_save.h"
#include "nvstore/core/lock_words.h"
#include "nvstore/core/partition_lock.h"
#include "nvstore/core/record_dump.h"
#include "nvstore/core/settings_file.h"
#include "nvstore/devices/file_status.h"
#include "nvstore/devices/journal_directory.h"
#include "nvstore/devices/partition_device.h"

namespace {

constexpr char kPartitionPath[] = "/dev/mtd5";
static_assert(nvstore::kImageEraseSize == nvstore::kBlockSize, "an image's erase takes the block alone");

// The process's block, all zero until the first load, which reads as an
// empty record list; and the work block of a load or a save (the load's
// copy, the save's read-back, the journal's blocks). Only the exported
// functions name them; what they call is handed both.
nvstore::Block config;
nvstore::Block work_block;

// The library's lines, each with one printf. The failures up to the
// journal's take the errno and a number, which a line without them passes
// over (printf ignores arguments its format does not use).
void print_line(void*, const nvstore::Message& m) {
  using nvstore::MessageKind;
  static constexpr const char* kFailures[] = {
      "Open node [/dev/mtd5] fail [%d] !\n",     "Read configuration fail [%d], len=%d\n",
      "Unlock block fail !\n",                   "Erase block fail !\n",
      "Write configuration fail [%d] !\n",       "Verify configuration fail !\n",
      "Lock node [/dev/mtd5] fail [%d] !\n"};
  static_assert(static_cast<int>(MessageKind::LockFailed) == 6 && sizeof kFailures / sizeof *kFailures == 7,
                "the failures' lines, in the order of their kinds");
  const int size = static_cast<int>(m.bytes.size());
  switch (m.kind) {
    case MessageKind::JournalFailed:
      std::printf("Journal [%.*s] fail [%d] !\n", size, m.bytes.data(), m.error);
      break;
    case MessageKind::DumpNumber:
      std::printf("%s%x\n", nvstore::dump_label(m.kind), static_cast<unsigned>(m.number));
      break;
    case MessageKind::DumpKey:
    case MessageKind::DumpText:
      std::printf("%s%.*s\n", nvstore::dump_label(m.kind), size, m.bytes.data());
      break;
    default:
      if (m.kind < MessageKind::JournalFailed)
        std::printf(kFailures[static_cast<int>(m.kind)], m.error, static_cast<int>(m.number));
      else
        std::printf("%s%d\n", nvstore::dump_label(m.kind), static_cast<int>(m.number));
      break;
  }
}

constexpr nvstore::MessageSink kStandardOutput{&print_line, nullptr};

void say(nvstore::MessageKind kind, int error, const char* bytes = "") {
  print_line(nullptr, {kind, error, 0, bytes});
}

// The partition's lock for one call, on a descriptor of its own, let go
// when the call returns.
class PartitionLock {
 public:
  PartitionLock() = default;
  PartitionLock(const PartitionLock&) = delete;
  PartitionLock& operator=(const PartitionLock&) = delete;
  ~PartitionLock() {
    if (fd_ >= 0) close(fd_);
  }

  // 0, or -1 after saying why.
  int take(nvstore::LockMode mode) {
    fd_ = open(kPartitionPath, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      say(nvstore::MessageKind::OpenFailed, errno);
      return -1;
    }
    mode_ = mode;
    const int error = nvstore::wait_for_lock({&attempt, this}, nvstore::kLockWaitSeconds, nullptr, nullptr);
    if (error == 0 || nvstore::lock_unsupported(error)) return 0;
    say(nvstore::MessageKind::LockFailed, error);
    return -1;
  }

 private:
  // One try. An image may be replaced by a rename while the call waits
  // (tools write a new file and rename it over the old one): once no name
  // leads to the locked file, its lock is let go and the next try is on the
  // file the path names now, within the same wait.
  static int attempt(void* self) {
    auto& lock = *static_cast<PartitionLock*>(self);
    const int error = nvstore::try_lock(lock.fd_, lock.mode_);
    nvstore::FileStatus held;
    if (error != 0 || nvstore::file_status(lock.fd_, "", 0, held) != 0 || held.links != 0)
      return error;
    close(lock.fd_);
    lock.fd_ = open(kPartitionPath, O_RDONLY | O_CLOEXEC);
    return lock.fd_ < 0 ? errno : EWOULDBLOCK;
  }

  int fd_ = -1;
  nvstore::LockMode mode_ = nvstore::LockMode::Shared;
};

nvstore::PartitionKind partition_kind(const nvstore::StoreSettings& settings) {
  return nvstore::names_image(settings) ? nvstore::PartitionKind::Image : nvstore::PartitionKind::Mtd;
}

// The load or the save on the partition, opened to read and change it.
int on_partition(nvstore::PartitionKind kind,
                 int (*core)(const nvstore::FlashDevice&, nvstore::Block&, nvstore::Block&, nvstore::MessageSink),
                 nvstore::Block& block, nvstore::Block& work) {
  nvstore::PartitionDevice partition(kPartitionPath, kind);
  if (const int error = partition.open(O_RDWR)) {
    say(nvstore::MessageKind::OpenFailed, error);
    return -1;
  }
  return core(partition.device(), block, work, kStandardOutput);
}

// After a load: where the journal holds an unfinished save and the flash a
// block that is no state to keep, the block recover would write back. The
// flash and the journal are left as they are, and nothing fails the load.
void take_unfinished_save(const char* directory_path, nvstore::Block& block, nvstore::Block& work) {
  nvstore::JournalDirectory directory;
  if (directory.open(directory_path) != 0) return;
  nvstore::Journal journal(directory.files(), kPartitionPath);
  std::uint64_t sequence;
  bool has_old;
  if (journal.read_save(sequence, work, nullptr, has_old) != nvstore::RecordState::Valid) return;
  if (nvstore::save_cut_off(&block, work)) std::memcpy(block, work, sizeof block);
}

// The save with its record in the journal's directory at `directory_path`.
int journaled_write(nvstore::PartitionKind kind, const char* directory_path, nvstore::Block& block,
                    nvstore::Block& work) {
  nvstore::JournalDirectory directory;
  if (const int error = directory.open(directory_path)) {
    say(nvstore::MessageKind::JournalFailed, error, directory_path);
    return -1;
  }
  nvstore::PartitionDevice partition(kPartitionPath, kind);
  if (const int error = partition.open(O_RDWR)) {
    say(nvstore::MessageKind::OpenFailed, error);
    return -1;
  }
  // The record's old block is the flash as it is now, under the lock: the
  // block this program loaded may be older. It is read into the work block,
  // which journaled_save reuses for its read-back once the record is written.
  bool have_old;
  {
    nvstore::PartitionDevice now(kPartitionPath, kind);  // let go of before the save
    const nvstore::FlashDevice reader = now.device();
    have_old = reader.read(reader.context, 0, work, sizeof work) == static_cast<long>(sizeof work);
  }
  nvstore::Journal journal(directory.files(), kPartitionPath);
  const nvstore::SaveReport report =
      nvstore::journaled_save(partition.device(), &journal, have_old ? &work : nullptr, block, work,
                              kStandardOutput);
  if (report.result == nvstore::SaveResult::RecordFailed)
    say(nvstore::MessageKind::JournalFailed, report.journal_error, directory_path);
  // A copy or a record left behind after a good read-back is recover's to
  // finish: the save itself is made.
  return report.result == nvstore::SaveResult::Saved ? 0 : -1;
}

}  // namespace

extern "C" {

int config_init(void) {
  nvstore::StoreSettings settings;
  nvstore::read_settings(nvstore::kSettingsPath, settings, nullptr);  // none readable: a load as without a journal
  const nvstore::PartitionKind kind = partition_kind(settings);
  PartitionLock lock;
  if (lock.take(nvstore::LockMode::Shared) != 0 || on_partition(kind, &nvstore::load_block, config, work_block) != 0)
    return -1;
  if (settings.journal[0] != '\0') take_unfinished_save(settings.journal, config, work_block);
  return 0;
}

int config_write(void) {
  nvstore::StoreSettings settings;
  // A file that names a journal but cannot be read must not let a save go
  // unprotected.
  const int error = nvstore::read_settings(nvstore::kSettingsPath, settings, nullptr);
  if (error != 0 && error != ENOENT) {
    say(nvstore::MessageKind::JournalFailed, error, nvstore::kSettingsPath);
    return -1;
  }
  const nvstore::PartitionKind kind = partition_kind(settings);
  PartitionLock lock;
  if (lock.take(nvstore::LockMode::Exclusive) != 0) return -1;
  if (settings.journal[0] == '\0') return on_partition(kind, &nvstore::save_block, config, work_block);
  return journaled_write(kind, settings.journal, config, work_block);
}

int config_type(const char* name) { return nvstore::record_type(config, name); }

int config_get(const char* name, void* value) { return nvstore::get_value(config, name, value); }

int config_length(int type) { return nvstore::value_slot_size(type); }

int config_set(const char* name, const void* value) {
  return nvstore::set_value(config, name, value);
}

int config_add(const char* name, int type, const void* value) {
  return nvstore::add_record(config, name, type, value);
}

int config_remove(const char* name) { return nvstore::remove_record(config, name); }

int config_get_swlock(uint32_t* words, int32_t* length) {
  return nvstore::get_lock_words(config, words, length);
}

int config_set_swlock(const uint32_t* words, int32_t length) {
  return nvstore::set_lock_words(config, words, length);
}

void config_dumpall(void) { nvstore::dump_records(config, kStandardOutput); }

}  // extern "C"
