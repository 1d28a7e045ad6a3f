// The write loop of the journal's records and of both tools' output:
// standard output, messages, images.
#pragma once

#include <cstddef>

namespace nvstore {

// Writes all of `bytes` to `fd`, resuming after short writes and
// interruptions; false with errno set when a write fails (EIO for one that
// wrote nothing).
bool write_all(int fd, const void* bytes, std::size_t size);

}  // namespace nvstore
