// The library's dump, escaped for a terminal as both tools print it there.
#pragma once

#include <string_view>

#include "text_sink.h"
#include "value_text.h"

namespace block_text {

// Writes `dump`, what dump_records printed for `block`, escaped field by
// field: the keys and texts it prints are the records' own bytes, whose line
// breaks would pass for lines of the dump, so each is escaped whole, line
// breaks too; the lines the dump makes itself hold labels and numbers only.
// What the record walk cannot place is escaped line by line.
void put_escaped_dump(Sink out, const Block& block, std::string_view dump);

}  // namespace block_text
