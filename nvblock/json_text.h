// JSON strings that are safe to print: besides what JSON requires, every
// control character (C0, DEL, C1) and the bidirectional overrides are
// escaped, so that a key cannot reorder or hide what a terminal shows.
#pragma once

#include <string>
#include <string_view>

namespace nvblock {

// `utf8`, which must be valid UTF-8, as a quoted JSON string.
std::string json_string(std::string_view utf8);

}  // namespace nvblock
