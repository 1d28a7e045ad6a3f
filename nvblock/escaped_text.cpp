#include "escaped_text.h"

#include <cstdio>

namespace nvblock {
namespace {

void append_hex_escape(std::string& out, unsigned char c) {
  char escape[5];
  // Five bytes hold the backslash, the x, two digits and the closing NUL; 0x0a gives \x0a.
  std::snprintf(escape, sizeof escape, "\\x%02x", c);
  out += escape;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Plain>
std::string escape(std::string_view bytes, Plain plain) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is doubled before the predicate is asked, so every backslash in the output
    // starts an escape that unescaped can undo.
    if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7F && plain(c, i))
      out += static_cast<char>(c);
    else
      append_hex_escape(out, c);
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view bytes) {
  return escape(bytes, [](unsigned char, std::size_t) { return true; });
}

std::string escaped_field(std::string_view bytes) {
  return escape(bytes, [](unsigned char c, std::size_t at) {
    // The position limits '#' and '%' to the first byte: "#a#" becomes \x23a#.
    return c != ' ' && c != '=' && c != ':' && !(at == 0 && (c == '#' || c == '%'));
  });
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_value(text[i + 2]) >= 0 &&
               hex_value(text[i + 3]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
      i += 3;
    } else {
      // A lone backslash, an unknown escape letter, or an \x with fewer than two hex digits after
      // it (such as a trailing \x4) rejects the whole text.
      return std::nullopt;
    }
  }
  return out;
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
    // A lead byte whose continuation bytes would run past the end makes the text invalid.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // least is indexed by sequence length: C0 80 decodes to 0, which is below 0x80, so it is
    // rejected as overlong.
    if (point < least[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

std::string hex_digits(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

}  // namespace nvblock
