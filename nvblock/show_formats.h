// The formats of show: the table, one JSON object and the device's dump,
// each of the records in front of any cut.
#pragma once

#include "nvblock/block_image.h"
#include "nvblock/report.h"

namespace nvblock {

// The header and trailer, a line a record, the cut where the list would go
// on, the lock words and the checksum's state.
void show_table(const BlockImage& image, const ReadableRecords& readable);
// One JSON object; a key or text that is not UTF-8 is null, with its bytes
// in hex in KEY_hex.
void show_json(const BlockImage& image, const ReadableRecords& readable);
// The dump in the lines the device prints. The record's own bytes in them
// are made displayable, wherever the output goes, unless `raw` asks for the
// device's output byte for byte.
void show_dump(const BlockImage& image, const ReadableRecords& readable, bool raw);

}  // namespace nvblock
