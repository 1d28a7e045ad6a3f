/*
 * Builds one line for standard error in the object's fixed buffer. The constructor starts the line
 * with the program's name and ": ". Each operator<< writes its piece through sink(), whose append
 * copies the bytes in and flushes the buffer whenever it fills. The destructor ends the line with
 * a line break and writes the rest.
 */
#include "toolkit/io/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvstore/devices/descriptor_io.h"
#include "toolkit/text/escaping.h"

namespace toolkit {

Diagnostic::Diagnostic() { *this << kProgramName << ": "; }

Diagnostic::~Diagnostic() {
  // append never fills the buffer's last byte, so the line break always fits.
  buffer_[size_++] = '\n';  // append() keeps room for it
  write_out();
}

// Nowhere is left to report a failure to write standard error; errno is
// left as the caller had it.
void Diagnostic::write_out() {
  const int saved = errno;
  nvstore::write_all(STDERR_FILENO, buffer_, size_);
  errno = saved;
  size_ = 0;
}

void Diagnostic::append(void* context, const char* bytes, std::size_t size) {
  auto& self = *static_cast<Diagnostic*>(context);
  // kRoom is 2047 here. A 3000-byte text written into an empty buffer goes out as 2047 bytes, then
  // as 953 bytes plus the line break.
  constexpr std::size_t kRoom = sizeof self.buffer_ - 1;  // the line break's byte kept
  while (size > 0) {
    if (self.size_ == kRoom) self.write_out();
    const std::size_t part = size < kRoom - self.size_ ? size : kRoom - self.size_;
    std::memcpy(self.buffer_ + self.size_, bytes, part);
    self.size_ += part;
    bytes += part;
    size -= part;
  }
}

Diagnostic& Diagnostic::operator<<(std::string_view text) {
  sink().put(text);
  return *this;
}

Diagnostic& Diagnostic::unsigned_number(std::uint64_t number) {
  put_decimal(sink(), number);
  return *this;
}

Diagnostic& Diagnostic::operator<<(int number) {
  if (number < 0) sink().put('-');
  // Negating in 64 bits keeps INT_MIN in range: its magnitude, 2147483648, does not fit an int.
  return unsigned_number(static_cast<std::uint64_t>(number < 0 ? -static_cast<std::int64_t>(number) : number));
}

Diagnostic& Diagnostic::operator<<(Escaped text) {
  put_escaped(sink(), text.bytes);
  return *this;
}

Diagnostic& Diagnostic::operator<<(Quoted text) { return *this << "'" << Escaped{text.bytes} << "'"; }

Diagnostic& Diagnostic::operator<<(SystemError error) { return *this << std::string_view(std::strerror(error.number)); }

Diagnostic& Diagnostic::operator<<(Filled text) {
  for (const char* c = text.text; *c != '\0'; ++c) {
    if (*c == '\1' || *c == '\2')
      *this << Escaped{*c == '\1' ? text.first : text.second};
    else
      sink().put(*c);
  }
  return *this;
}

}  // namespace toolkit
