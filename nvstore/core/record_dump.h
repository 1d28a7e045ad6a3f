// The diagnostic dump: every record of a block, field by field, a line each.
#pragma once

#include "nvstore/core/message_sink.h"
#include "nvstore/core/record_block.h"

namespace nvstore {

void dump_records(const Block& block, MessageSink sink);

}  // namespace nvstore
