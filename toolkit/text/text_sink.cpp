/*
 * Helpers behind Sink: a sink that drops everything, a fixed-buffer sink that stops at capacity
 * and flags the cut, and writers for decimal and hexadecimal numbers, counts and byte runs. Each
 * number writer fills a stack array from its last digit backward, then hands the used tail to the
 * sink in one put.
 */
#include "toolkit/text/text_sink.h"

namespace toolkit {
namespace {

void drop(void*, const char*, std::size_t) {}

}  // namespace

Sink discard() { return {&drop, nullptr}; }

void BufferSink::append(void* context, const char* bytes, std::size_t size) {
  auto* self = static_cast<BufferSink*>(context);
  for (std::size_t i = 0; i < size; ++i) {
    // Once full, the rest of this write and every later one are dropped, and cut_ stays set until
    // clear().
    if (self->size_ == self->capacity_) {
      self->cut_ = true;
      return;
    }
    self->buffer_[self->size_++] = bytes[i];
  }
}

void put_decimal(Sink out, std::uint64_t value) {
  // 20 digits hold the largest uint64, 18446744073709551615; the do-while makes zero print as a
  // single 0.
  char digits[20];
  std::size_t n = 0;
  do {
    digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.put(std::string_view(digits + sizeof digits - n, n));
}

void put_count(Sink out, std::uint64_t count, std::string_view noun) {
  put_decimal(out, count);
  out.put(' ');
  out.put(noun);
  if (count != 1) out.put('s');
}

void put_hex_word(Sink out, std::uint32_t value) {
  char text[10] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) text[2 + i] = kHexDigits[(value >> (28 - 4 * i)) & 0xF];
  out.put(std::string_view(text, sizeof text));
}

void put_hex(Sink out, std::uint32_t value) {
  char digits[8];
  std::size_t n = 0;
  do {
    digits[sizeof digits - ++n] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out.put(std::string_view(digits + sizeof digits - n, n));
}

void put_hex_bytes(Sink out, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char pair[2] = {kHexDigits[bytes[i] >> 4], kHexDigits[bytes[i] & 0xF]};
    out.put(std::string_view(pair, 2));
  }
}

}  // namespace toolkit
