#include "toolkit/text/escaping.h"

namespace toolkit {
namespace {

// Space to 0x7E. DEL and every byte from 0x80 up are not printable.
bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

void put_hex_escape(Sink out, unsigned char c) {
  const char escape[] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
  out.put(std::string_view(escape, sizeof escape));
}

// The length of the UTF-8 sequence of a character that is not a control
// character at the start of `bytes`, or 0.
std::size_t displayable_character(std::string_view bytes) {
  const auto c = static_cast<unsigned char>(bytes[0]);
  if (c < 0x80) return printable(c) ? 1 : 0;
  // The lead byte picks the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A continuation byte
  // (0x80 to 0xBF) or 0xF8 and above gives 0.
  const std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // Only this one sequence is checked. A sequence cut short by the end of the bytes returns 0.
  if (length == 0 || length > bytes.size() || !is_utf8(slice(bytes, 0, length))) return 0;
  // C1 controls, U+0080 to U+009F: C2 80 to C2 9F.
  if (c == 0xC2 && static_cast<unsigned char>(bytes[1]) < 0xA0) return 0;
  return length;
}

void put_byte(Sink out, unsigned char c, bool plain) {
  if (c == '\\') {
    out.put("\\\\");
  } else if (plain && printable(c)) {
    out.put(static_cast<char>(c));
  } else {
    put_hex_escape(out, c);
  }
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_escaped(Sink out, std::string_view bytes) {
  for (char c : bytes) put_byte(out, static_cast<unsigned char>(c), true);
}

void put_escaped_field(Sink out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Space, '=' and ':' are escaped anywhere, but '#' and '%' only as the first byte: "#a#" keeps
    // its second '#' as it is.
    put_byte(out, c, c != ' ' && c != '=' && c != ':' && !(i == 0 && (c == '#' || c == '%')));
  }
}

bool put_displayable(Sink out, std::string_view bytes) {
  bool unchanged = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = displayable_character(slice(bytes, i));
    if (length == 0) {
      // An undisplayable byte is escaped alone and the walk resumes at the next byte, so both
      // bytes of C2 80 are escaped one by one.
      put_hex_escape(out, static_cast<unsigned char>(bytes[i++]));
      unchanged = false;
    } else {
      out.put(slice(bytes, i, i + length));
      i += length;
    }
  }
  return unchanged;
}

// discard() drops the output, so only the returned flag counts.
bool is_displayable(std::string_view bytes) { return put_displayable(discard(), bytes); }

void EscapingSink::pass(void* context, const char* bytes, std::size_t size) {
  put_escaped(static_cast<EscapingSink*>(context)->target_, std::string_view(bytes, size));
}

bool unescape(std::string_view text, std::uint8_t* out, std::size_t capacity, std::size_t& size) {
  // On a false return, size holds the bytes stored before the failure.
  size = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char byte;
    if (text[i] != '\\') {
      byte = static_cast<unsigned char>(text[i]);
      // Raw bytes from 0x80 up pass; only C0 controls and DEL are refused.
      if (byte < 0x20 || byte == 0x7F) return false;  // written \xNN, never raw
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      byte = '\\';
      i += 1;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0 &&
               hex_value(text[i + 3]) >= 0) {
      // "\x4A" and "\x4a" both give 4 * 16 + 10 = 74.
      byte = static_cast<unsigned char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
      i += 3;
    } else {
      return false;
    }
    // The check comes before the store, so a capacity of 0 accepts only empty text.
    if (size == capacity) return false;
    out[size++] = byte;
  }
  return true;
}

bool is_well_escaped(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      i += 1;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0 &&
               hex_value(text[i + 3]) >= 0) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

bool parse_hex(std::string_view digits, std::uint8_t* out, std::size_t capacity, std::size_t& size) {
  size = 0;
  // Odd or too-long input is refused before any byte is written. "0a1" fails, and "0A1b" gives
  // 0x0A, 0x1B.
  if (digits.size() % 2 != 0 || digits.size() / 2 > capacity) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_value(digits[i]), low = hex_value(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    out[size++] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    // kLeast is indexed by length, so C0 80, which decodes to 0 in two bytes, is refused as
    // overlong.
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // F4 90 80 80 decodes to 0x110000 and is refused, as are the surrogates ED A0 80 to ED BF BF.
    if (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace toolkit
