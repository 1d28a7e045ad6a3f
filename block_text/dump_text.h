// The library's dump as both tools print it: the lines as the library makes
// them, the record's own bytes in each (a key or a text) made displayable
// unless they are wanted as they are, so that a line break or a terminal's
// control sequence in them never reaches a screen.
#pragma once

#include "text_sink.h"
#include "value_text.h"

namespace block_text {

enum class DumpBytes : std::uint8_t { Displayable, Raw };

void put_dump(Sink out, const Block& block, DumpBytes bytes);

}  // namespace block_text
