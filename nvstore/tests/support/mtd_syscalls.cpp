#include "mtd_syscalls.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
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
}

namespace mtd_syscalls {
namespace {

// Far above anything the process opens for real.
constexpr int kFirstFd = 900;
constexpr int kDescriptors = 8;
constexpr int kPlans = 8;

struct Plan {
  Call call;
  int nth;
  int error;
  bool limits;
  std::size_t count;
};

struct Descriptor {
  bool open = false;
  bool writable = false;
  std::uint32_t offset = 0;
};

struct State {
  test_support::SimulatedFlash* flash = nullptr;
  Logged log[kLogSize];
  std::size_t logged = 0;
  Plan plans[kPlans];
  int plan_count = 0;
  int seen[5] = {};
  std::size_t read_limit = 0;
  Descriptor descriptors[kDescriptors];
} s;

Descriptor* descriptor(int fd) {
  if (fd < kFirstFd || fd >= kFirstFd + kDescriptors || !s.descriptors[fd - kFirstFd].open) return nullptr;
  return &s.descriptors[fd - kFirstFd];
}

const Plan* log_call(const Logged& call) {
  if (s.logged < kLogSize) s.log[s.logged] = call;
  ++s.logged;
  const int index = s.seen[static_cast<int>(call.call)]++;
  for (int i = 0; i < s.plan_count; ++i) {
    if (s.plans[i].call == call.call && s.plans[i].nth == index) return &s.plans[i];
  }
  return nullptr;
}

int failed(int error) {
  errno = error;
  return -1;
}

std::size_t allowed(const Plan* plan, std::size_t count) {
  return plan && plan->limits && plan->count < count ? plan->count : count;
}

ssize_t fake_read(int fd, Descriptor& d, void* buf, std::size_t count) {
  const Plan* plan = log_call({Call::Read, fd, count, 0, 0, 0});
  if (plan && !plan->limits) return failed(plan->error);
  nvstore::FlashDevice flash = s.flash->device();
  std::size_t size = allowed(plan, count);
  if (s.read_limit != 0 && s.read_limit < size) size = s.read_limit;
  const long n = flash.read(flash.context, d.offset, static_cast<std::uint8_t*>(buf), size);
  if (n < 0) return failed(static_cast<int>(-n));
  d.offset += static_cast<std::uint32_t>(n);
  return n;
}

ssize_t fake_write(int fd, Descriptor& d, const void* buf, std::size_t count) {
  const Plan* plan = log_call({Call::Write, fd, count, 0, 0, 0});
  if (plan && !plan->limits) return failed(plan->error);
  if (!d.writable) return failed(EBADF);
  const std::size_t n = allowed(plan, count);
  nvstore::FlashDevice flash = s.flash->device();
  if (const int error = flash.write(flash.context, d.offset, static_cast<const std::uint8_t*>(buf), n))
    return failed(error);
  d.offset += static_cast<std::uint32_t>(n);
  return static_cast<ssize_t>(n);
}

int fake_ioctl(int fd, Descriptor& d, unsigned long request, void* arg) {
  erase_info_user range{};
  if (request == MEMUNLOCK || request == MEMERASE) std::memcpy(&range, arg, sizeof range);
  const Plan* plan = log_call({Call::Ioctl, fd, 0, request, range.start, range.length});
  if (plan) return failed(plan->error);
  nvstore::FlashDevice flash = s.flash->device();
  int error = ENOTTY;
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
  return error == 0 ? 0 : failed(error);
}

}  // namespace

void attach(test_support::SimulatedFlash& flash) {
  s.flash = &flash;
  s.plan_count = 0;
  s.read_limit = 0;
  std::memset(s.seen, 0, sizeof s.seen);
  clear_log();
}

std::size_t log_size() { return s.logged < kLogSize ? s.logged : kLogSize; }
const Logged& logged(std::size_t i) { return s.log[i]; }
void clear_log() { s.logged = 0; }

// Plans count the calls from when they are made.
void fail(Call call, int error, int nth) {
  if (s.plan_count < kPlans) s.plans[s.plan_count++] = {call, s.seen[static_cast<int>(call)] + nth, error, false, 0};
}

void limit(Call call, std::size_t count, int nth) {
  if (s.plan_count < kPlans) s.plans[s.plan_count++] = {call, s.seen[static_cast<int>(call)] + nth, 0, true, count};
}

void limit_reads(std::size_t count) { s.read_limit = count; }

int open_descriptors() {
  int n = 0;
  for (const Descriptor& d : s.descriptors) n += d.open;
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
  if (std::strcmp(path, kPath) != 0 || s.flash == nullptr) return __real_open(path, flags, mode);
  int slot = 0;
  while (slot < kDescriptors && s.descriptors[slot].open) ++slot;
  const int fd = kFirstFd + slot;
  const Plan* plan = log_call({Call::Open, fd, 0, static_cast<unsigned long>(flags), 0, 0});
  if (plan) return failed(plan->error);
  // The library asks for exactly one of these.
  if ((flags != O_RDWR && flags != O_RDONLY) || slot == kDescriptors) return failed(EINVAL);
  s.descriptors[slot] = {true, flags == O_RDWR, 0};
  return fd;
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
  Descriptor* d = descriptor(fd);
  return d ? fake_ioctl(fd, *d, request, arg) : __real_ioctl(fd, request, arg);
}

extern "C" int __wrap_close(int fd) {
  Descriptor* d = descriptor(fd);
  if (d == nullptr) return __real_close(fd);
  log_call({Call::Close, fd, 0, 0, 0, 0});
  *d = Descriptor{};
  return 0;
}
