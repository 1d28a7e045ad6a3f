// The loops over a file descriptor that the library's devices and both
// tools share: a read that goes on until it has all it asked for, and a
// write that goes on until all is written.
#pragma once

#include <cstddef>

namespace nvstore {

// Reads from `fd` until `size` bytes, the end or an error, resuming after
// short reads and interruptions: the bytes read (fewer only at the end),
// or -1 with errno set.
long read_full(int fd, void* bytes, std::size_t size);

// Writes all of `bytes` to `fd`, resuming after short writes and
// interruptions; false with errno set when a write fails (EIO for one that
// wrote nothing).
bool write_all(int fd, const void* bytes, std::size_t size);

}  // namespace nvstore
