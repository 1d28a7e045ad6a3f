/*
 * Builds compact one-line JSON into a caller's string. Each value method first calls separate,
 * which writes ", " between siblings from a stack with one flag per open object or array, and
 * writes nothing right after a member name. Strings go through put_string, which decodes UTF-8
 * code points so that quotes, backslashes, control characters and bidirectional marks are escaped.
 * Callers must pair each begin with its end and give a name before each member's value.
 */
#include "nvblock/json_writer.h"

#include <cstdio>

namespace nvblock {
namespace {

// Escapes C0 controls, DEL and the C1 range, the embedding and override marks U+202A to U+202E,
// and the isolates U+2066 to U+2069.
bool needs_escape(std::uint32_t point) {
  return point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

// The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
// gives 3, and anything else gives 4.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

void put_string(std::string& out, std::string_view utf8) {
  out += '"';
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = sequence_length(lead);
    // A sequence cut off by the end of the string is shortened to what is left, so decoding never
    // reads past the end.
    if (i + length > utf8.size()) length = utf8.size() - i;
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) point = point << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (point == '"' || point == '\\') {
      out += '\\';
      out += static_cast<char>(point);
    } else if (needs_escape(point)) {
      // A backslash, 'u', four hex digits and the terminator make seven bytes; every escaped point
      // is below 0x10000, so four digits suffice.
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
      out += escape;
    } else {
      // Code points that need no escape are copied as their original bytes, not re-encoded.
      out.append(utf8.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

}  // namespace

// A value right after a name takes no separator. The first item in an open container clears that
// container's flag, and every later item gets ", " first.
void JsonWriter::separate() {
  if (after_name_) {
    after_name_ = false;
    return;
  }
  // At top level, with no container open, nothing is written and nothing is tracked.
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ", ";
  empty_.back() = false;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // end_object and end_array pop the same stack without checking which kind was opened, so an end
  // without its begin leaves the stack unbalanced.
  empty_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  empty_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::name(std::string_view name) {
  separate();
  put_string(out_, name);
  out_ += ": ";
  after_name_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view utf8) {
  separate();
  put_string(out_, utf8);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace nvblock
