// Standard output without a heap: collected in a fixed buffer and written
// with checked write calls, so that a full disk or a closed pipe is
// noticed.
#pragma once

#include <cstddef>
#include <string_view>

#include "toolkit/text/text_sink.h"

namespace nvconfig {

class Output {
 public:
  constexpr Output(int fd, char* buffer, std::size_t capacity) : fd_(fd), buffer_(buffer), capacity_(capacity) {}
  toolkit::Sink sink() { return {&Output::append, this}; }
  void put(std::string_view text) { sink().put(text); }
  // Writes what is buffered; false once any write failed.
  bool flush();
  // The errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

 private:
  static void append(void* context, const char* bytes, std::size_t size);
  int fd_;
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  int error_ = 0;
};

Output& standard_output();

// "PATH: ", escaped: how a line of standard output about a partition or an
// image starts (verify's, recover's, init-journal's).
void put_line_start(toolkit::Sink out, const char* path);

}  // namespace nvconfig
