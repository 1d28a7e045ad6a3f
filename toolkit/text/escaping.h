// Bytes from a block shown as text that is safe on a terminal and in a line
// of a settings file: printable ASCII as it is, a backslash as \\, any other
// byte as \xNN. Reading a settings line undoes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "toolkit/text/text_sink.h"

namespace toolkit {

// For tables, values printed by get, and messages.
void put_escaped(Sink out, std::string_view bytes);

// For a field of a settings line (a key, an enable key): also escapes what
// separates the fields (space, '=' and ':') and a leading '#' or '%', which
// start comments and directive lines.
void put_escaped_field(Sink out, std::string_view bytes);

// For values as people and scripts read them (get, the dump): valid UTF-8
// and backslashes as they are; control characters (C0, DEL and C1), which a
// terminal would act on, and bytes that are not UTF-8 as \xNN. True when
// it wrote `bytes` unchanged.
bool put_displayable(Sink out, std::string_view bytes);
// Whether put_displayable writes `bytes` unchanged.
bool is_displayable(std::string_view bytes);

// A sink that escapes what goes through it, for values written piece by piece.
class EscapingSink {
 public:
  explicit EscapingSink(Sink target) : target_(target) {}
  Sink sink() { return {&EscapingSink::pass, this}; }

 private:
  static void pass(void* context, const char* bytes, std::size_t size);
  Sink target_;
};

// The bytes behind escaped text, into `out` of `capacity` bytes. False when
// an escape is malformed, a control character stands raw (escaped text
// writes it \xNN) or the bytes do not fit.
bool unescape(std::string_view text, std::uint8_t* out, std::size_t capacity, std::size_t& size);

// Whether every backslash of `text` starts \\ or \xNN.
bool is_well_escaped(std::string_view text);

// The value of a hexadecimal digit of either case, or -1.
int hex_value(char c);

// Hexadecimal digits (either case) into bytes; false when malformed or too long.
bool parse_hex(std::string_view digits, std::uint8_t* out, std::size_t capacity, std::size_t& size);

// Whether `bytes` is valid UTF-8: no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool is_utf8(std::string_view bytes);

inline std::string_view as_text(const std::uint8_t* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace toolkit
