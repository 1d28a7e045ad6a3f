/*
 * Diverts file system calls to four kinds of fake kept in sixteen fixed descriptor slots from 900:
 * the flash partition, a settings text, a journal directory, and the journal files opened in it.
 * Partition reads and writes go to an attached SimulatedFlash, either through its FlashDevice
 * callbacks or straight into its bytes when it is served as a plain file. Journal files go to the
 * ModelFiles callbacks by handle. attach must come first, since __wrap_open fakes nothing until a
 * flash is attached. Every faked call is logged into a fixed array and checked against up to eight
 * planned failures or limits.
 */
#include "nvstore/tests/support/mtd_syscalls.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_close(int fd);
int __real_flock(int fd, int operation);
int __real_poll(struct pollfd* fds, nfds_t count, int timeout);
int __real_openat(int dir, const char* name, int flags, ...);
int __real_fsync(int fd);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_unlinkat(int dir, const char* name, int flags);
long __real_syscall(long number, ...);
}

namespace mtd_syscalls {
namespace {

// Far above anything the process opens for real.
constexpr int kFirstFd = 900;
// Once all sixteen slots are in use, opens fail.
constexpr int kDescriptors = 16;
// Plans past the eighth are dropped without notice.
constexpr int kPlans = 8;

// limits tells a byte cap (count) from a failure (error). nth is an absolute call index, made from
// a relative one when the plan is added.
struct Plan {
  Call call;
  int nth;
  int error;
  bool limits;
  std::size_t count;
};

enum class Kind : std::uint8_t { None, Partition, Settings, Directory, File };

struct Descriptor {
  Kind kind = Kind::None;
  bool writable = false;
  std::uint32_t offset = 0;
  // -1 for every kind but File.
  int handle = -1;  // a journal file's in the model
};

// journal_owner and journal_mode are what statx reports for the journal directory. seen is cleared
// only by attach and indexes plans. counted is also cleared by clear_log and answers count().
struct State {
  test_support::SimulatedFlash* flash = nullptr;
  bool partition_is_file = false;
  const char* settings = nullptr;
  const char* journal_path = nullptr;
  test_support::ModelFiles* journal = nullptr;
  unsigned journal_owner = 0;
  unsigned journal_mode = 0700;
  Logged log[kLogSize];
  std::size_t logged = 0;
  Plan plans[kPlans];
  int plan_count = 0;
  int seen[kCalls] = {};
  std::size_t counted[kCalls] = {};
  // 0 means no limit. It caps only partition reads, after any planned limit.
  std::size_t read_limit = 0;
  // The number of flock attempts still to be refused.
  int lock_held = 0;
  Descriptor descriptors[kDescriptors];
} s;

// Maps fd 905 to slot 5. Returns null for numbers outside the table, for free slots, and for a
// slot of another kind when kind is given.
Descriptor* descriptor(int fd, Kind kind = Kind::None) {
  if (fd < kFirstFd || fd >= kFirstFd + kDescriptors) return nullptr;
  Descriptor& d = s.descriptors[fd - kFirstFd];
  return d.kind == Kind::None || (kind != Kind::None && d.kind != kind) ? nullptr : &d;
}

// A free descriptor, or -1.
int free_descriptor() {
  for (int i = 0; i < kDescriptors; ++i)
    if (s.descriptors[i].kind == Kind::None) return kFirstFd + i;
  return -1;
}

const Plan* log_call(Call call, int fd, unsigned long request = 0, const char* name = "", std::size_t count = 0,
                     std::uint32_t start = 0, std::uint32_t length = 0) {
  // Calls beyond kLogSize are counted but not stored, and log_size caps at the array's length.
  if (s.logged < kLogSize) {
    Logged& l = s.log[s.logged];
    l = {call, fd, count, request, start, length, {}};
    // The name was zeroed by the {} above, and one byte is kept back, so it stays terminated.
    std::strncpy(l.name, name, sizeof l.name - 1);
  }
  ++s.logged;
  ++s.counted[static_cast<int>(call)];
  const int index = s.seen[static_cast<int>(call)]++;
  for (int i = 0; i < s.plan_count; ++i) {
    if (s.plans[i].call == call && s.plans[i].nth == index) return &s.plans[i];
  }
  return nullptr;
}

int failed(int error) {
  errno = error;
  return -1;
}

// The model's answer: 0 or an errno, as a system call answers.
int answered(int error) { return error == 0 ? 0 : failed(error); }

// A plan that sets a limit caps the count. Without one the count is unchanged.
std::size_t allowed(const Plan* plan, std::size_t count) {
  return plan && plan->limits && plan->count < count ? plan->count : count;
}

nvstore::JournalFiles model() { return s.journal->files(); }

std::uint32_t partition_size() { return s.flash->layout().size; }

ssize_t fake_read(int fd, Descriptor& d, void* buf, std::size_t count) {
  const Plan* plan = log_call(Call::Read, fd, 0, "", count);
  if (plan && !plan->limits) return failed(plan->error);
  std::size_t size = allowed(plan, count);
  if (d.kind == Kind::Settings) {
    // The offset never passes the text's length, since it moves by at most left.
    const std::size_t left = std::strlen(s.settings) - d.offset;
    size = size < left ? size : left;
    std::memcpy(buf, s.settings + d.offset, size);
    d.offset += static_cast<std::uint32_t>(size);
    return static_cast<ssize_t>(size);
  }
  if (d.kind == Kind::File) {
    const nvstore::JournalFiles files = model();
    // A negative result is an errno turned into -1.
    const long n = files.read(files.context, d.handle, static_cast<std::uint8_t*>(buf), size);
    return n < 0 ? failed(static_cast<int>(-n)) : n;
  }
  // The journal directory cannot be read.
  if (d.kind != Kind::Partition) return failed(EISDIR);
  nvstore::FlashDevice flash = s.flash->device();
  if (s.read_limit != 0 && s.read_limit < size) size = s.read_limit;
  if (s.partition_is_file) {
    // Served as a file, a read past the end returns 0 as end of file.
    const std::size_t left = d.offset < partition_size() ? partition_size() - d.offset : 0;
    size = size < left ? size : left;
    std::memcpy(buf, s.flash->bytes() + d.offset, size);
    d.offset += static_cast<std::uint32_t>(size);
    return static_cast<ssize_t>(size);
  }
  // The device callback returns bytes read or a negative errno.
  const long n = flash.read(flash.context, d.offset, static_cast<std::uint8_t*>(buf), size);
  if (n < 0) return failed(static_cast<int>(-n));
  d.offset += static_cast<std::uint32_t>(n);
  return n;
}

ssize_t fake_write(int fd, Descriptor& d, const void* buf, std::size_t count) {
  const Plan* plan = log_call(Call::Write, fd, 0, "", count);
  if (plan && !plan->limits) return failed(plan->error);
  // Only partitions opened O_RDWR and journal files opened for writing pass this check.
  if (!d.writable) return failed(EBADF);
  const std::size_t n = allowed(plan, count);
  if (d.kind == Kind::File) {
    const nvstore::JournalFiles files = model();
    if (const int error = files.write(files.context, d.handle, static_cast<const std::uint8_t*>(buf), n))
      return failed(error);
    return static_cast<ssize_t>(n);
  }
  if (s.partition_is_file) {
    // A file would grow; a test that sees this has found a fault.
    if (d.offset + n > partition_size()) return failed(EFBIG);
    std::memcpy(s.flash->bytes() + d.offset, buf, n);
    d.offset += static_cast<std::uint32_t>(n);
    return static_cast<ssize_t>(n);
  }
  nvstore::FlashDevice flash = s.flash->device();
  // The callback returns 0 or an errno. On 0 all n bytes count as written.
  if (const int error = flash.write(flash.context, d.offset, static_cast<const std::uint8_t*>(buf), n))
    return failed(error);
  d.offset += static_cast<std::uint32_t>(n);
  return static_cast<ssize_t>(n);
}

int fake_ioctl(int fd, Descriptor& d, unsigned long request, void* arg) {
  erase_info_user range{};
  if (request == MEMUNLOCK || request == MEMERASE) std::memcpy(&range, arg, sizeof range);
  const Plan* plan = log_call(Call::Ioctl, fd, request, "", 0, range.start, range.length);
  // Any plan for an ioctl fails it, even one made by limit.
  if (plan) return failed(plan->error);
  nvstore::FlashDevice flash = s.flash->device();
  int error = ENOTTY;
  // FIONREAD is answered only for a partition served as a file. Any other mix gets ENOTTY. At
  // offset 0x100 of 0x40000 it reports 0x3FF00.
  if (request == FIONREAD || s.partition_is_file) {
    // The kernel answers FIONREAD for a regular file; the MTD driver does not
    // know it, and a file knows no MTD request.
    if (request != FIONREAD || !s.partition_is_file) return failed(ENOTTY);
    const int unread = static_cast<int>(partition_size() - d.offset);
    std::memcpy(arg, &unread, sizeof unread);
    return 0;
  }
  // Only the size and the erase size are filled in. It is answered on read-only descriptors too.
  if (request == MEMGETINFO) {
    nvstore::FlashGeometry geometry{};
    error = flash.geometry(flash.context, &geometry);
    if (error == 0) {
      mtd_info_user info{};
      info.size = geometry.size;
      info.erasesize = geometry.erase_size;
      std::memcpy(arg, &info, sizeof info);
    }
  } else if (!d.writable && (request == MEMUNLOCK || request == MEMERASE)) {
    error = EPERM;  // the kernel's answer on a read-only descriptor
  } else if (request == MEMUNLOCK) {
    error = flash.unlock(flash.context, range.start, range.length);
  } else if (request == MEMERASE) {
    error = flash.erase(flash.context, range.start, range.length);
  }
  // Requests other than those above keep ENOTTY.
  return answered(error);
}

// Opens what `path` names among the fakes; -2 when it names none.
int fake_open(const char* path, int flags) {
  Kind kind = Kind::None;
  if (std::strcmp(path, kPath) == 0) kind = Kind::Partition;
  if (std::strcmp(path, kSettingsPath) == 0) kind = Kind::Settings;
  // The journal path opens as a directory.
  if (s.journal_path != nullptr && std::strcmp(path, s.journal_path) == 0) kind = Kind::Directory;
  if (kind == Kind::None) return -2;
  // May be -1 when the table is full; the open is still logged and then gets EINVAL.
  const int fd = free_descriptor();
  const Plan* plan = log_call(Call::Open, fd, static_cast<unsigned long>(flags), path);
  // A planned failure comes before every other check, so it applies even when no settings are
  // served.
  if (plan) return failed(plan->error);
  if (kind == Kind::Settings && s.settings == nullptr) return failed(ENOENT);
  // The library asks for exactly one of these.
  const bool known = kind == Kind::Partition ? flags == O_RDWR || flags == O_RDONLY || flags == (O_RDONLY | O_CLOEXEC)
                     : kind == Kind::Directory ? (flags & O_DIRECTORY) != 0
                                               : (flags & O_ACCMODE) == O_RDONLY;
  if (!known || fd < 0) return failed(EINVAL);
  // Only a partition opened O_RDWR can be written.
  s.descriptors[fd - kFirstFd] = {kind, kind == Kind::Partition && (flags & O_ACCMODE) == O_RDWR, 0, -1};
  return fd;
}

// lseek on the partition as a file: to `offset` from its start, from where
// the descriptor stands or from its end.
long long fake_lseek(int fd, Descriptor& d, long long offset, int whence) {
  // whence goes into the request field and the offset, truncated, into start.
  const Plan* plan = log_call(Call::Lseek, fd, static_cast<unsigned long>(whence), "", 0,
                              static_cast<std::uint32_t>(offset));
  if (plan) return failed(plan->error);
  if (!s.partition_is_file) return failed(EINVAL);  // not an MTD device's answer; the library never asks it
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return failed(EINVAL);
  // SEEK_END with -16 on a 0x40000 partition gives 0x3FFF0. Results below zero or above UINT32_MAX
  // get EINVAL.
  const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d.offset : partition_size();
  if (base + offset < 0 || base + offset > UINT32_MAX) return failed(EINVAL);
  d.offset = static_cast<std::uint32_t>(base + offset);
  return d.offset;
}

int fake_openat(int dir, const char* name, int flags) {
  // The log records the directory's descriptor and the file name, not the new descriptor.
  const int fd = free_descriptor();
  const Plan* plan = log_call(Call::Openat, dir, static_cast<unsigned long>(flags), name);
  if (plan) return failed(plan->error);
  if (fd < 0) return failed(EMFILE);
  const nvstore::JournalFiles files = model();
  int handle = -1;
  // O_CREAT means create; anything else opens an existing file for reading.
  const int error = (flags & O_CREAT) ? files.create(files.context, name, &handle)
                                      : files.open_read(files.context, name, &handle);
  if (error != 0) return failed(error);
  s.descriptors[fd - kFirstFd] = {Kind::File, (flags & O_ACCMODE) != O_RDONLY, 0, handle};
  return fd;
}

}  // namespace

// Descriptor slots are not cleared here, so descriptors left open by a previous test remain open.
void attach(test_support::SimulatedFlash& flash) {
  s.flash = &flash;
  s.partition_is_file = false;
  s.settings = nullptr;
  s.journal_path = nullptr;
  s.journal = nullptr;
  s.plan_count = 0;
  s.read_limit = 0;
  s.lock_held = 0;
  std::memset(s.seen, 0, sizeof s.seen);
  clear_log();
}

void serve_partition_as_file() { s.partition_is_file = true; }

void serve_settings(const char* text) { s.settings = text; }

// The directory starts as owned by user 0 with mode 0700.
void attach_journal(const char* path, test_support::ModelFiles& files) {
  s.journal_path = path;
  s.journal = &files;
  s.journal_owner = 0;
  s.journal_mode = 0700;
}

void give_journal_directory(unsigned owner, unsigned mode) {
  s.journal_owner = owner;
  s.journal_mode = mode;
}

std::size_t log_size() { return s.logged < kLogSize ? s.logged : kLogSize; }
const Logged& logged(std::size_t i) { return s.log[i]; }
// seen is kept, so plans made earlier still point at the same calls.
void clear_log() {
  s.logged = 0;
  std::memset(s.counted, 0, sizeof s.counted);
}

std::size_t count(Call call) { return s.counted[static_cast<int>(call)]; }

// Plans count the calls from when they are made.
void fail(Call call, int error, int nth) {
  // With three writes seen, fail(Call::Write, EIO, 1) targets index 4, the second write after this
  // call.
  if (s.plan_count < kPlans) s.plans[s.plan_count++] = {call, s.seen[static_cast<int>(call)] + nth, error, false, 0};
}

void limit(Call call, std::size_t count, int nth) {
  if (s.plan_count < kPlans) s.plans[s.plan_count++] = {call, s.seen[static_cast<int>(call)] + nth, 0, true, count};
}

void limit_reads(std::size_t count) { s.read_limit = count; }

void hold_lock(int tries) { s.lock_held = tries; }

// Counts slots of every kind, not only partitions.
int open_descriptors() {
  int n = 0;
  for (const Descriptor& d : s.descriptors) n += d.kind != Kind::None;
  return n;
}

}  // namespace mtd_syscalls

using namespace mtd_syscalls;

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {  // only then is a mode passed
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  // -2 means no fake matched the path, and the call passes through.
  const int fd = s.flash != nullptr ? fake_open(path, flags) : -2;
  return fd != -2 ? fd : __real_open(path, flags, mode);
}

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  Descriptor* d = descriptor(fd);
  return d ? fake_read(fd, *d, buf, count) : __real_read(fd, buf, count);
}

#ifdef __GLIBC__
// What reads become in a fortified build.
extern "C" ssize_t __real___read_chk(int fd, void* buf, size_t count, size_t buflen);
extern "C" ssize_t __wrap___read_chk(int fd, void* buf, size_t count, size_t buflen) {
  Descriptor* d = descriptor(fd);
  return d ? fake_read(fd, *d, buf, count) : __real___read_chk(fd, buf, count, buflen);
}
#endif

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
  Descriptor* d = descriptor(fd);
  return d ? fake_write(fd, *d, buf, count) : __real_write(fd, buf, count);
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  // Only partition descriptors take faked ioctls. All others go to the real call.
  Descriptor* d = descriptor(fd, Kind::Partition);
  return d ? fake_ioctl(fd, *d, request, arg) : __real_ioctl(fd, request, arg);
}

extern "C" int __wrap_close(int fd) {
  Descriptor* d = descriptor(fd);
  if (d == nullptr) return __real_close(fd);
  log_call(Call::Close, fd);
  // A journal file's handle is closed in the model before its slot is freed.
  if (d->kind == Kind::File) model().close(model().context, d->handle);
  *d = Descriptor{};
  return 0;
}

extern "C" int __wrap_flock(int fd, int operation) {
  // After hold_lock(2), two tries fail with EWOULDBLOCK and the third succeeds. The operation is
  // not checked.
  if (descriptor(fd, Kind::Partition) == nullptr) return __real_flock(fd, operation);
  const Plan* plan = log_call(Call::Flock, fd, static_cast<unsigned long>(operation));
  if (plan) return failed(plan->error);
  if (s.lock_held > 0) {
    --s.lock_held;
    return failed(EWOULDBLOCK);
  }
  return 0;
}

// A wait of no descriptors, as between tries at the lock, returns at once.
extern "C" int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout) {
  // Only an empty wait with a flash attached is faked. It is logged with its timeout and returns
  // 0.
  if (fds != nullptr || count != 0 || s.flash == nullptr) return __real_poll(fds, count, timeout);
  const Plan* plan = log_call(Call::Poll, -1, static_cast<unsigned long>(timeout));
  return plan ? failed(plan->error) : 0;
}

extern "C" int __wrap_openat(int dir, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  // Only openat relative to the journal directory is faked. Its mode is ignored.
  return descriptor(dir, Kind::Directory) ? fake_openat(dir, name, flags) : __real_openat(dir, name, flags, mode);
}

extern "C" int __wrap_fsync(int fd) {
  Descriptor* d = descriptor(fd);
  // A settings descriptor is passed to the real fsync.
  if (d == nullptr || d->kind == Kind::Settings) return __real_fsync(fd);
  const Plan* plan = log_call(Call::Fsync, fd);
  if (plan) return failed(plan->error);
  if (d->kind == Kind::Partition) return s.partition_is_file ? 0 : failed(EINVAL);  // the MTD driver has no fsync
  const nvstore::JournalFiles files = model();
  // A directory descriptor syncs the directory; a file descriptor syncs its handle.
  return answered(d->kind == Kind::Directory ? files.sync_directory(files.context)
                                             : files.sync(files.context, d->handle));
}

extern "C" int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  // A rename is faked only within one journal directory. The log keeps the target name.
  if (!descriptor(from_dir, Kind::Directory) || from_dir != to_dir) return __real_renameat(from_dir, from, to_dir, to);
  const Plan* plan = log_call(Call::Renameat, from_dir, 0, to);
  if (plan) return failed(plan->error);
  return answered(model().rename(model().context, from, to));
}

extern "C" int __wrap_unlinkat(int dir, const char* name, int flags) {
  if (!descriptor(dir, Kind::Directory)) return __real_unlinkat(dir, name, flags);
  const Plan* plan = log_call(Call::Unlinkat, dir, static_cast<unsigned long>(flags), name);
  if (plan) return failed(plan->error);
  return answered(model().remove(model().context, name));
}

// The library reaches lseek through syscall(), whose arguments have one
// layout in every C library: lseek, or _llseek with the offset in two
// halves and the result stored, where the machine has it.
extern "C" long __wrap_syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  // Six long arguments are always read, whatever the call takes, and passed on as they are.
  long a[6];
  for (long& arg : a) arg = va_arg(args, long);
  va_end(args);
  const int fd = static_cast<int>(a[0]);
  // For statx, a[4] is the result buffer. Only the basic mask, the owner and a directory mode are
  // filled in.
  if (number == SYS_statx && descriptor(fd, Kind::Directory) != nullptr) {
    struct statx status {};
    status.stx_mask = STATX_BASIC_STATS;
    status.stx_uid = s.journal_owner;
    status.stx_mode = static_cast<std::uint16_t>(S_IFDIR | s.journal_mode);
    std::memcpy(reinterpret_cast<void*>(a[4]), &status, sizeof status);
    return 0;
  }
  Descriptor* d = descriptor(fd, Kind::Partition);
#ifdef SYS__llseek
  if (d != nullptr && number == SYS__llseek) {
    // The high half is in a[1] and the low half in a[2]. The new position is stored through a[3],
    // and a[4] is whence.
    const long long offset = static_cast<long long>(static_cast<unsigned long long>(a[1]) << 32 |
                                                    static_cast<unsigned long>(a[2]));
    const long long at = fake_lseek(fd, *d, offset, static_cast<int>(a[4]));
    // errno was already set by fake_lseek.
    if (at < 0) return -1;
    std::memcpy(reinterpret_cast<void*>(a[3]), &at, sizeof at);
    return 0;
  }
#else
  if (d != nullptr && number == SYS_lseek) return static_cast<long>(fake_lseek(fd, *d, a[1], static_cast<int>(a[2])));
#endif
  // All six arguments go on to the real call.
  return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
