// Standard output and messages without a heap. Output is collected in a
// fixed buffer and written with checked write calls, so that a full disk or a
// closed pipe is noticed; a message is built in a fixed buffer and written to
// standard error as one line.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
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

// Text pieces for messages.
struct Escaped {  // bytes as printable ASCII, \\ and \xNN
  std::string_view bytes;
};
struct Quoted {  // the same in single quotes
  std::string_view bytes;
};
struct SystemError {  // strerror(errno)
  int number;
};
// A text with words filled in, escaped: each \1 in `text` is `first`, each
// \2 `second`. For hints that show a command with the words typed.
struct Filled {
  const char* text;
  std::string_view first;
  std::string_view second = {};
};

// One line on standard error, "nvconfig: " and the pieces, written when it
// goes out of scope. A message longer than its buffer is cut, never lost.
class Message {
 public:
  Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  Message& operator<<(std::string_view text);
  Message& operator<<(const char* text) { return *this << std::string_view(text); }
  template <std::unsigned_integral Number>
  Message& operator<<(Number number) {
    return unsigned_number(number);
  }
  Message& operator<<(int number);
  Message& operator<<(Escaped text);
  Message& operator<<(Quoted text);
  Message& operator<<(SystemError error);
  Message& operator<<(Filled text);
  toolkit::Sink sink() { return text_.sink(); }

 private:
  Message& unsigned_number(std::uint64_t number);
  char buffer_[2048];
  toolkit::BufferSink text_;
};

}  // namespace nvconfig
