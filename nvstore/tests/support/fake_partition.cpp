/*
 * Diverts open, read, write, ioctl and close so that only an open of kPath gets a fake descriptor,
 * numbered upward from 900, and later calls go to the fake only when their descriptor is in the
 * offsets map; all other calls go to the __real_ functions. All state sits in one function-local
 * static State. Each faked call first passes through log_call, which records it and looks up a
 * planned failure or limit by that call kind's running index. reset rebuilds the bytes, log and
 * plans but leaves open descriptors and the next descriptor number as they are.
 */
#include "fake_partition.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <optional>

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real___read_chk(int fd, void* buf, size_t count, size_t buflen);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_close(int fd);
}

namespace fake_partition {
namespace {

// Far above anything the process opens for real.
constexpr int kFirstFd = 900;

// A planned outcome for one call: with no count the call fails with error, and with a count it
// moves at most that many bytes. nth is matched against the index of that call kind since the last
// reset.
struct Plan {
  Op op;
  int nth;
  int error;
  std::optional<std::size_t> count;
};

struct State {
  std::vector<std::uint8_t> bytes;
  std::vector<Call> calls;
  std::vector<Plan> plans;
  std::map<int, std::size_t> offsets;  // open descriptor -> file offset
  std::map<int, bool> writable;        // open descriptor -> opened read-write
  int next_fd = kFirstFd;
  // Calls of each kind seen since reset, the source of each call's index.
  std::map<Op, int> seen;
  bool erases_do_nothing = false;
  std::map<std::size_t, std::uint8_t> stuck_bits;  // offset -> bits that stay set
};

State& state() {
  static State s;
  return s;
}

bool is_fake(int fd) { return state().offsets.count(fd) != 0; }

// Logs the call and returns the plan that applies to it, if any.
const Plan* log_call(const Call& call) {
  State& s = state();
  s.calls.push_back(call);
  // The index is taken before the increment, so the first call of a kind is 0. When two plans
  // match, the one added first wins.
  const int index = s.seen[call.op]++;
  for (const Plan& p : s.plans) {
    if (p.op == call.op && p.nth == index) return &p;
  }
  return nullptr;
}

int failed(int error) {
  errno = error;
  return -1;
}

ssize_t fake_read(int fd, void* buf, std::size_t count) {
  const Plan* plan = log_call({Op::Read, fd, count, 0, 0, 0});
  // A plan made by fail has no count and returns -1 with its error. A limit plan with count 0
  // makes the read return 0.
  if (plan && !plan->count) return failed(plan->error);
  State& s = state();
  std::size_t& offset = s.offsets[fd];
  // Clamped to the bytes left. For example, with a size of 0x40000, an offset of 0x3FFF0 and a
  // count of 32, n is 16. An offset past the end gives 0.
  std::size_t n = std::min(count, s.bytes.size() - std::min(offset, s.bytes.size()));
  if (plan) n = std::min(n, *plan->count);
  std::memcpy(buf, s.bytes.data() + offset, n);
  offset += n;
  return static_cast<ssize_t>(n);
}

ssize_t fake_write(int fd, const void* buf, std::size_t count) {
  const Plan* plan = log_call({Op::Write, fd, count, 0, 0, 0});
  if (plan && !plan->count) return failed(plan->error);
  State& s = state();
  if (!s.writable[fd]) return failed(EBADF);
  std::size_t& offset = s.offsets[fd];
  if (offset >= s.bytes.size()) return failed(ENOSPC);
  std::size_t n = std::min(count, s.bytes.size() - offset);
  if (plan) n = std::min(n, *plan->count);
  const auto* in = static_cast<const std::uint8_t*>(buf);
  // A written 0x3C over a stored 0xF0 leaves 0x30.
  for (std::size_t i = 0; i < n; ++i) s.bytes[offset + i] &= in[i];  // NOR: clear bits only
  // Stuck bits inside the written range are set again after the AND, so those bits keep reading as
  // 1.
  for (auto it = s.stuck_bits.lower_bound(offset); it != s.stuck_bits.end() && it->first < offset + n; ++it)
    s.bytes[it->first] |= it->second;
  offset += n;
  return static_cast<ssize_t>(n);
}

int fake_ioctl(int fd, unsigned long request, void* arg) {
  erase_info_user range{};
  // Only these two requests carry an erase_info_user. For others the logged start and length stay
  // 0.
  if (request == MEMUNLOCK || request == MEMERASE) std::memcpy(&range, arg, sizeof range);
  const Plan* plan = log_call({Op::Ioctl, fd, 0, request, range.start, range.length});
  // Any plan for an ioctl makes it fail with the plan's error.
  if (plan) return failed(plan->error);
  State& s = state();
  // Checked before the request kind, so on a read-only descriptor every request gets EPERM.
  if (!s.writable[fd]) return failed(EPERM);  // the kernel's answer on a read-only descriptor
  if (request == MEMUNLOCK) return 0;
  if (request != MEMERASE) return failed(ENOTTY);
  // Widened to size_t so start plus length cannot wrap. Start 0x3F000 with length 0x2000 exceeds
  // 0x40000 and gets EINVAL.
  if (std::size_t{range.start} + range.length > s.bytes.size()) return failed(EINVAL);
  if (!s.erases_do_nothing) std::fill_n(s.bytes.begin() + range.start, range.length, 0xFF);
  return 0;
}

}  // namespace

// Plans and the call indexes start again from zero.
void reset(std::size_t size) {
  State& s = state();
  s.bytes.assign(size, 0xFF);
  s.calls.clear();
  s.plans.clear();
  s.seen.clear();
  s.erases_do_nothing = false;
  s.stuck_bits.clear();
}

std::vector<std::uint8_t>& contents() { return state().bytes; }
const std::vector<Call>& calls() { return state().calls; }

std::vector<Op> ops() {
  std::vector<Op> result;
  for (const Call& c : state().calls) result.push_back(c.op);
  return result;
}

void fail(Op op, int error, int nth) { state().plans.push_back({op, nth, error, std::nullopt}); }

void limit(Op op, std::size_t count, int nth) { state().plans.push_back({op, nth, 0, count}); }

void erases_do_nothing() { state().erases_do_nothing = true; }

// Bits are ORed in, so repeated calls for one offset add up.
void bits_do_not_stick(std::size_t offset, std::uint8_t bits) { state().stuck_bits[offset] |= bits; }

int open_descriptors() { return static_cast<int>(state().offsets.size()); }

}  // namespace fake_partition

using namespace fake_partition;

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // O_TMPFILE includes other flag bits, so all of its bits must be present.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {  // only then is a mode passed
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (std::strcmp(path, kPath) != 0) return __real_open(path, flags, mode);

  State& s = state();
  // The number is logged even if the open then fails. next_fd moves on only on success, so a
  // failed open's number is used again.
  const int fd = s.next_fd;
  const Plan* plan = log_call({Op::Open, fd, 0, static_cast<unsigned long>(flags), 0, 0});
  if (plan) return failed(plan->error);
  // The library must ask for exactly one of these.
  if (flags != O_RDWR && flags != O_RDONLY) return failed(EINVAL);
  ++s.next_fd;
  s.offsets[fd] = 0;
  s.writable[fd] = flags == O_RDWR;
  return fd;
}

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  return is_fake(fd) ? fake_read(fd, buf, count) : __real_read(fd, buf, count);
}

// Fortified builds turn read into __read_chk. The fake ignores buflen.
extern "C" ssize_t __wrap___read_chk(int fd, void* buf, size_t count, size_t buflen) {
  return is_fake(fd) ? fake_read(fd, buf, count) : __real___read_chk(fd, buf, count, buflen);
}

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
  return is_fake(fd) ? fake_write(fd, buf, count) : __real_write(fd, buf, count);
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  // ioctl's third argument is always taken as a pointer.
  void* arg = va_arg(args, void*);
  va_end(args);
  return is_fake(fd) ? fake_ioctl(fd, request, arg) : __real_ioctl(fd, request, arg);
}

extern "C" int __wrap_close(int fd) {
  if (!is_fake(fd)) return __real_close(fd);
  // A close is logged but never fails, even when planned.
  log_call({Op::Close, fd, 0, 0, 0, 0});
  state().offsets.erase(fd);
  state().writable.erase(fd);
  return 0;
}
