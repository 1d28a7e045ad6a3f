// The diagnostic dump: every record of a block, field by field, a line each:
// the fields go to a sink as messages, and each line's label is here for
// those that print them.
#pragma once

#include "nvstore/core/message_sink.h"
#include "nvstore/core/record_block.h"

namespace nvstore {

void dump_records(const Block& block, MessageSink sink);

// What a dump line shows before its value, "----CONFIG_OBJECT_TYPE(dp):" for
// DumpType and so on.
const char* dump_label(MessageKind kind);

}  // namespace nvstore
