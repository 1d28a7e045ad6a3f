/*
 * A single Output on standard output with a 4096-byte buffer, built at compile time (constinit),
 * is shared by every caller of standard_output; text goes through its sink into the buffer, which
 * is written whenever it fills and by flush.
 */
#include "nvconfig/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvstore/devices/descriptor_io.h"
#include "toolkit/text/escaping.h"

namespace nvconfig {
namespace {

char g_output_buffer[4096];
constinit Output g_standard_output(STDOUT_FILENO, g_output_buffer, sizeof g_output_buffer);

}  // namespace

Output& standard_output() { return g_standard_output; }

void put_line_start(toolkit::Sink out, const char* path) {
  toolkit::put_escaped(out, path);
  out.put(": ");
}

void Output::append(void* context, const char* bytes, std::size_t size) {
  auto* self = static_cast<Output*>(context);
  while (size > 0 && self->error_ == 0) {
    // A full buffer is written before more is copied: 5000 bytes into an empty buffer copy 4096,
    // write them, then copy 904. Once a write fails, the rest of this and every later append is
    // dropped.
    if (self->size_ == self->capacity_) self->flush();
    const std::size_t room = self->capacity_ - self->size_;
    const std::size_t part = size < room ? size : room;
    std::memcpy(self->buffer_ + self->size_, bytes, part);
    self->size_ += part;
    bytes += part;
    size -= part;
  }
}

bool Output::flush() {
  if (error_ == 0 && size_ > 0 && !nvstore::write_all(fd_, buffer_, size_)) error_ = errno != 0 ? errno : EIO;
  // The buffer is emptied even after a failed write, and the first error is kept, so every later
  // flush returns false.
  size_ = 0;
  return error_ == 0;
}

}  // namespace nvconfig
