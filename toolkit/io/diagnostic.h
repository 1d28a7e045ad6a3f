// Lines on standard error that start with the program's name, as both
// tools word their errors and warnings ("nvconfig: cannot open ..."). A
// line is built in a fixed buffer and written with one write when it goes
// out of scope; one longer than the buffer goes out in pieces, never cut.
// No heap.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkit/text/text_sink.h"

namespace toolkit {

// The program's name: each program defines it once (nvconfig/program.cpp,
// nvblock/main.cpp).
extern const char kProgramName[];

// Text pieces for diagnostics.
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

class Diagnostic {
 public:
  Diagnostic();
  Diagnostic(const Diagnostic&) = delete;
  Diagnostic& operator=(const Diagnostic&) = delete;
  ~Diagnostic();

  Diagnostic& operator<<(std::string_view text);
  Diagnostic& operator<<(const char* text) { return *this << std::string_view(text); }
  template <std::unsigned_integral Number>
  Diagnostic& operator<<(Number number) {
    return unsigned_number(number);
  }
  Diagnostic& operator<<(int number);
  Diagnostic& operator<<(Escaped text);
  Diagnostic& operator<<(Quoted text);
  Diagnostic& operator<<(SystemError error);
  Diagnostic& operator<<(Filled text);
  Sink sink() { return {&Diagnostic::append, this}; }

 private:
  static void append(void* context, const char* bytes, std::size_t size);
  Diagnostic& unsigned_number(std::uint64_t number);
  void write_out();

  char buffer_[2048];
  std::size_t size_ = 0;
};

}  // namespace toolkit
