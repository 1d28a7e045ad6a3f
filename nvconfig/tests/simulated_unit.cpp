// nvconfig on a simulated unit, for the tests of its commands and their
// processes: the partition is the simulated flash, held in a file that each
// call maps shared, so that the calls of one test meet the same flash; flock
// on that file is the partition's lock. It is nvconfig's own code with its
// own main, a test program that ships nowhere. Knobs in the environment:
//   NVCONFIG_TEST_FLASH=FILE      the flash: the file's bytes, 128 KiB NOR
//                                 erase blocks
//   NVCONFIG_TEST_LOG=FILE        each open, unlock, erase and write of the
//                                 partition appended as a line: "open read",
//                                 "open change", "erase OFFSET LENGTH", ...
//   NVCONFIG_TEST_FAULT=NAME      erase-fails, erase-does-nothing,
//                                 no-file-locks, read-only (the partition
//                                 refuses to open for writing, as on a
//                                 read-only mount)
//   NVCONFIG_TEST_CONFIG=FILE     the settings file; none without it
//   NVCONFIG_TEST_OLD_CONFIG=FILE the settings file's name before
//   NVCONFIG_TEST_ERASE_STALL_MS=N  an erase makes FILE.erasing and waits
//                                 while it exists, at most N ms, so that a
//                                 test can hold a save in its erase
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nvconfig/journal_place.h"
#include "nvconfig/program.h"
#include "nvconfig/unit_system.h"
#include "nvstore/devices/simulated_flash.h"

namespace {

using nvconfig::Access;

bool fault(const char* name) {
  const char* value = std::getenv("NVCONFIG_TEST_FAULT");
  return value != nullptr && std::strcmp(value, name) == 0;
}

void log_line(const char* format, unsigned a = 0, unsigned b = 0) {
  const char* path = std::getenv("NVCONFIG_TEST_LOG");
  if (path == nullptr) return;
  char line[64];
  const int size = std::snprintf(line, sizeof line, format, a, b);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, static_cast<std::size_t>(size)) != size) std::abort();
  close(fd);
}

class SimulatedPartition {
 public:
  explicit SimulatedPartition(const char* file) : file_(file) {}
  nvconfig::Partition partition() { return {"/dev/mtd5", &lock, &open, &close, this}; }

 private:
  static int lock(void* self, Access access) {
    auto& p = *static_cast<SimulatedPartition*>(self);
    if (fault("no-file-locks")) return ENOSYS;
    if (p.lock_fd_ < 0) p.lock_fd_ = ::open(p.file_, O_RDONLY | O_CLOEXEC);
    if (p.lock_fd_ < 0) return errno;
    return nvstore::try_lock(p.lock_fd_, nvconfig::lock_mode(access));
  }

  static int open(void* self, Access access, nvstore::FlashDevice* device) {
    auto& p = *static_cast<SimulatedPartition*>(self);
    log_line(access == Access::Change ? "open change\n" : "open read\n");
    if (access == Access::Change && fault("read-only")) return EROFS;
    if (p.flash_ == nullptr) {
      const int fd = ::open(p.file_, O_RDWR | O_CLOEXEC);
      struct stat status;
      if (fd < 0 || fstat(fd, &status) != 0) return fd < 0 ? errno : EIO;
      p.size_ = static_cast<std::uint32_t>(status.st_size);
      void* bytes = mmap(nullptr, p.size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      if (bytes == MAP_FAILED) return errno;
      p.bytes_ = static_cast<std::uint8_t*>(bytes);
      p.flash_ = new (p.room_) test_support::SimulatedFlash(p.bytes_, {p.size_, 0x20000});
      if (fault("erase-does-nothing")) p.flash_->erases_do_nothing();
    }
    p.inner_ = p.flash_->device();
    *device = {&read, &write, &erase, &unlock, &geometry, &release, self};
    return 0;
  }

  static void close(void* self) {
    auto& p = *static_cast<SimulatedPartition*>(self);
    if (p.bytes_ != nullptr) munmap(p.bytes_, p.size_);
    p.bytes_ = nullptr;
    p.flash_ = nullptr;
    if (p.lock_fd_ >= 0) ::close(p.lock_fd_);
    p.lock_fd_ = -1;
  }

  static SimulatedPartition& of(void* self) { return *static_cast<SimulatedPartition*>(self); }

  static long read(void* self, std::uint32_t offset, std::uint8_t* bytes, std::size_t size) {
    const nvstore::FlashDevice& d = of(self).inner_;
    return d.read(d.context, offset, bytes, size);
  }
  static int write(void* self, std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
    log_line("write %u %u\n", offset, static_cast<unsigned>(size));
    const nvstore::FlashDevice& d = of(self).inner_;
    return d.write(d.context, offset, bytes, size);
  }
  static int erase(void* self, std::uint32_t offset, std::uint32_t length) {
    log_line("erase %u %u\n", offset, length);
    stall(of(self).file_);
    if (fault("erase-fails")) return EIO;
    const nvstore::FlashDevice& d = of(self).inner_;
    return d.erase(d.context, offset, length);
  }
  static int unlock(void* self, std::uint32_t offset, std::uint32_t length) {
    log_line("unlock %u %u\n", offset, length);
    const nvstore::FlashDevice& d = of(self).inner_;
    return d.unlock(d.context, offset, length);
  }
  static int geometry(void* self, nvstore::FlashGeometry* geometry) {
    const nvstore::FlashDevice& d = of(self).inner_;
    return d.geometry(d.context, geometry);
  }
  static void release(void* self) {
    const nvstore::FlashDevice& d = of(self).inner_;
    d.release(d.context);
  }

  // Holds an erase while FILE.erasing exists, as a slow erase would.
  static void stall(const char* file) {
    const char* limit = std::getenv("NVCONFIG_TEST_ERASE_STALL_MS");
    if (limit == nullptr) return;
    char marker[4096];
    std::snprintf(marker, sizeof marker, "%s.erasing", file);
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    for (long waited = 0; waited < std::atol(limit) && access(marker, F_OK) == 0; waited += 5) poll(nullptr, 0, 5);
  }

  const char* file_;
  int lock_fd_ = -1;
  std::uint8_t* bytes_ = nullptr;
  std::uint32_t size_ = 0;
  test_support::SimulatedFlash* flash_ = nullptr;
  alignas(test_support::SimulatedFlash) unsigned char room_[sizeof(test_support::SimulatedFlash)];
  nvstore::FlashDevice inner_{};
};

}  // namespace

int main(int argc, char** argv) {
  const char* file = std::getenv("NVCONFIG_TEST_FLASH");
  if (file == nullptr) {
    std::fprintf(stderr, "simulated unit: NVCONFIG_TEST_FLASH names no flash file\n");
    return 99;
  }
  SimulatedPartition partition(file);
  // flash=image: the flash file itself, as an image.
  nvconfig::UnitPartition as_image(file, nvstore::PartitionKind::Image);
  // --image FILE: a file of this machine, as on the unit.
  nvconfig::UnitPartition named_image(file, nvstore::PartitionKind::Image);
  nvconfig::UnitJournalPlace journal;
  nvconfig::System system{partition.partition(), as_image.partition(), named_image.image_opener(), journal.place(),
                          std::getenv("NVCONFIG_TEST_CONFIG"), std::getenv("NVCONFIG_TEST_OLD_CONFIG")};
  static nvconfig::Workspace blocks;
  return nvconfig::run_program(argc, argv, system, blocks);
}
