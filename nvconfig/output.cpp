#include "nvconfig/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvstore/devices/write_all.h"
#include "toolkit/text/escaping.h"

namespace nvconfig {
namespace {

char g_output_buffer[4096];
constinit Output g_standard_output(STDOUT_FILENO, g_output_buffer, sizeof g_output_buffer);

}  // namespace

Output& standard_output() { return g_standard_output; }

void Output::append(void* context, const char* bytes, std::size_t size) {
  auto* self = static_cast<Output*>(context);
  while (size > 0 && self->error_ == 0) {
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
  size_ = 0;
  return error_ == 0;
}

Message::Message() : text_(buffer_, sizeof buffer_ - 1) { *this << "nvconfig: "; }

Message::~Message() {
  std::size_t size = text_.text().size();
  buffer_[size++] = '\n';  // the room kept for it
  const int saved = errno;
  nvstore::write_all(STDERR_FILENO, buffer_, size);  // nowhere left to report a failure
  errno = saved;
}

Message& Message::operator<<(std::string_view text) {
  text_.sink().put(text);
  return *this;
}

Message& Message::unsigned_number(std::uint64_t number) {
  toolkit::put_decimal(text_.sink(), number);
  return *this;
}

Message& Message::operator<<(int number) {
  if (number < 0) text_.sink().put('-');
  return unsigned_number(static_cast<std::uint64_t>(number < 0 ? -static_cast<std::int64_t>(number) : number));
}

Message& Message::operator<<(Escaped text) {
  toolkit::put_escaped(text_.sink(), text.bytes);
  return *this;
}

Message& Message::operator<<(Quoted text) {
  return *this << "'" << Escaped{text.bytes} << "'";
}

Message& Message::operator<<(SystemError error) { return *this << std::string_view(std::strerror(error.number)); }

Message& Message::operator<<(Filled text) {
  for (const char* c = text.text; *c != '\0'; ++c) {
    if (*c == '\1' || *c == '\2')
      *this << Escaped{*c == '\1' ? text.first : text.second};
    else
      text_.sink().put(*c);
  }
  return *this;
}

}  // namespace nvconfig
