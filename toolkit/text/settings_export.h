// The export of a block as settings lines (settings_lines.h): what `show
// --format env` prints, which apply and `new --from` read back.
#pragma once

#include "toolkit/text/text_sink.h"
#include "toolkit/text/value_text.h"

namespace toolkit {

// Writes the settings lines that rebuild `stored` byte for byte, unless the
// block has a finding that makes the export lossy (see findings.h).
void export_settings(Sink out, const Block& stored, ByteOrder order);

}  // namespace toolkit
