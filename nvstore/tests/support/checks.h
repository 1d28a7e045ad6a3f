// The checks of the heap-free test programs that count what they check and
// print each failure, for runs where GoogleTest cannot go (the unit's build
// under qemu-armeb-static).
#pragma once

#include <cstdarg>
#include <cstdio>

namespace test_support {

struct CheckCounts {
  int checks = 0, failures = 0;
};

inline CheckCounts& check_counts() {
  static CheckCounts counts;
  return counts;
}

// Counts the check; prints "FAIL: " and the formatted `what` when not `ok`.
inline void check(bool ok, const char* what, ...) __attribute__((format(printf, 2, 3)));
inline void check(bool ok, const char* what, ...) {
  CheckCounts& counts = check_counts();
  ++counts.checks;
  if (ok) return;
  ++counts.failures;
  std::va_list args;
  va_start(args, what);
  std::fputs("FAIL: ", stderr);
  std::vfprintf(stderr, what, args);
  std::fputs("\n", stderr);
  va_end(args);
}

}  // namespace test_support
