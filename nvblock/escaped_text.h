// Bytes from an image shown as text that is safe on a terminal and in a line
// of a settings file: printable ASCII as it is, a backslash as \\, anything
// else as \xNN. Reading a settings file undoes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nvblock {

// For tables, values printed by get, and messages.
std::string escaped(std::string_view bytes);

// For a field of a settings line (a key, an enable key): also escapes what
// separates the fields (space, '=' and ':') and a leading '#' or '%', which
// start comments and header lines.
std::string escaped_field(std::string_view bytes);

// The bytes behind escaped text; nothing when an escape is malformed.
std::optional<std::string> unescaped(std::string_view text);

// Whether `bytes` is valid UTF-8, which JSON can carry as it is.
bool is_utf8(std::string_view bytes);

// `bytes` as lower-case hexadecimal digits.
std::string hex_digits(std::string_view bytes);

}  // namespace nvblock
