// The library's dump as both tools print it: the lines as the library makes
// them, the record's own bytes in each (a key or a text) made displayable
// unless they are wanted as they are, so that a line break or a terminal's
// control sequence in them never reaches a screen.
#pragma once

#include "toolkit/text/text_sink.h"
#include "toolkit/text/value_text.h"

namespace toolkit {

enum class DumpBytes : std::uint8_t { Displayable, Raw };

void put_dump(Sink out, const Block& block, DumpBytes bytes);

}  // namespace toolkit
