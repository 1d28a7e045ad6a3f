// Where text goes: a function and its context. The workstation tool collects
// into a string, the device tool writes to a file descriptor, tests fill a
// fixed buffer. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace toolkit {

struct Sink {
  void (*write)(void* context, const char* bytes, std::size_t size);
  void* context;

  void put(std::string_view text) const {
    if (!text.empty()) write(context, text.data(), text.size());
  }
  void put(char c) const { write(context, &c, 1); }
};

// Bytes `from` to `to` of `text`, clamped to its end. string_view::substr
// would throw, which pulls the C++ runtime in.
inline std::string_view slice(std::string_view text, std::size_t from, std::size_t to = SIZE_MAX) {
  if (from > text.size()) from = text.size();
  if (to > text.size()) to = text.size();
  return std::string_view(text.data() + from, to > from ? to - from : 0);
}

// Drops what it is given: for callers that want only a yes or no.
Sink discard();

// A fixed buffer that keeps what fits and remembers whether anything was cut.
class BufferSink {
 public:
  BufferSink(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  Sink sink() { return {&BufferSink::append, this}; }
  std::string_view text() const { return {buffer_, size_}; }
  bool cut() const { return cut_; }
  void clear() { size_ = 0, cut_ = false; }

 private:
  static void append(void* context, const char* bytes, std::size_t size);
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool cut_ = false;
};

// The digits of all hexadecimal output, lower case.
inline constexpr char kHexDigits[] = "0123456789abcdef";

void put_decimal(Sink out, std::uint64_t value);
// A count and the noun it counts, which takes an s unless the count is one:
// "1 finding", "2 findings".
void put_count(Sink out, std::uint64_t count, std::string_view noun);
// 0x and eight lower-case digits, as checksums and lock words are shown.
void put_hex_word(Sink out, std::uint32_t value);
// Lower-case digits without leading zeros, as printf's %x.
void put_hex(Sink out, std::uint32_t value);
// Two lower-case digits per byte.
void put_hex_bytes(Sink out, const std::uint8_t* bytes, std::size_t size);

}  // namespace toolkit
