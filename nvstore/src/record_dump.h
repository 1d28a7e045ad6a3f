// The diagnostic dump: every record of a block, field by field, a line each.
#pragma once

#include "message_sink.h"
#include "record_block.h"

namespace nvstore {

void dump_records(const Block& block, MessageSink sink);

}  // namespace nvstore
