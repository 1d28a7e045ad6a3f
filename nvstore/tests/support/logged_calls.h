// The exported functions' logged system calls, as the binding's tests read
// them: the partition's own calls between the lock and its release, and
// every call as a short line.
#pragma once

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <ostream>
#include <string>
#include <vector>

#include "nvstore/tests/support/mtd_syscalls.h"

namespace mtd_syscalls {
inline void PrintTo(Call call, std::ostream* out) {
  static const char* const names[] = {"open", "read",   "write", "ioctl",    "close",    "flock",
                                      "poll", "openat", "fsync", "renameat", "unlinkat", "lseek"};
  *out << names[static_cast<int>(call)];
}
}  // namespace mtd_syscalls

namespace test_support {

// A load or a save opens the settings file and the lock's descriptor first.
inline constexpr int kOpensBeforePartition = 2;

inline std::vector<mtd_syscalls::Logged> logged_calls() {
  std::vector<mtd_syscalls::Logged> all;
  for (std::size_t i = 0; i < mtd_syscalls::log_size(); ++i) all.push_back(mtd_syscalls::logged(i));
  return all;
}

// The calls made while the partition's lock was held, without the lock's
// own: the last call's, when it ended holding it.
inline std::vector<mtd_syscalls::Logged> within_lock() {
  using mtd_syscalls::Call;
  const std::vector<mtd_syscalls::Logged> all = logged_calls();
  std::size_t from = 0;
  while (from < all.size() && all[from].call != Call::Flock) ++from;
  if (from == all.size()) return {};
  const int lock = all[from].fd;
  while (from < all.size() && all[from].call == Call::Flock) ++from;  // tries while it was held elsewhere
  std::size_t to = all.size();
  if (to > from && all[to - 1].call == Call::Close && all[to - 1].fd == lock) --to;
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

inline std::vector<mtd_syscalls::Call> calls() {
  std::vector<mtd_syscalls::Call> result;
  for (const auto& call : within_lock()) result.push_back(call.call);
  return result;
}

// Every logged call as a line: "open /dev/mtd5", "flock", "openat save
// create", "write", "fsync", "rename confirmed", "unlink save.new",
// "unlock", "erase"; reads and closes are left out.
inline std::vector<std::string> steps() {
  using mtd_syscalls::Call;
  std::vector<std::string> lines;
  for (const auto& c : logged_calls()) {
    const std::string name = c.name;
    switch (c.call) {
      case Call::Open:
        lines.push_back("open " + name);
        break;
      case Call::Openat:
        lines.push_back("openat " + name + ((c.request & O_CREAT) ? " create" : ""));
        break;
      case Call::Renameat:
        lines.push_back("rename " + name);
        break;
      case Call::Unlinkat:
        lines.push_back("unlink " + name);
        break;
      case Call::Ioctl:
        lines.push_back(c.request == MEMERASE    ? "erase"
                        : c.request == MEMUNLOCK ? "unlock"
                        : c.request == FIONREAD  ? "fionread"
                                                 : "ioctl");
        break;
      case Call::Lseek:
        lines.push_back(c.request == SEEK_END ? "lseek end" : "lseek " + std::to_string(c.start));
        break;
      case Call::Flock:
        lines.push_back("flock");
        break;
      case Call::Poll:
        lines.push_back("poll");
        break;
      case Call::Write:
        lines.push_back("write");
        break;
      case Call::Fsync:
        lines.push_back("fsync");
        break;
      case Call::Read:
      case Call::Close:
        break;
    }
  }
  return lines;
}

}  // namespace test_support
