// How an image a command names is named in messages and in the journal's
// records.
#pragma once

#include <limits.h>

#include "nvstore/core/journal.h"

namespace nvconfig {

// FILE behind the current directory when it is relative, as written
// otherwise (links and .. are not resolved). False after saying why not.
bool full_path(const char* file, char (&path)[PATH_MAX]);

// In at most 63 bytes: the full path, or the start of a longer one, '#' and
// the CRC-32 of all of it, so that two long paths alike at the start still
// differ. Returns `path` or `name`.
const char* name_in_journal(const char* path, char (&name)[nvstore::kPartitionNameSize]);

}  // namespace nvconfig
