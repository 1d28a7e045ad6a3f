// Keys as every command takes them: in the escaped form show and print list
// them (\\ for a backslash, \xNN for any byte), which scripts pass back; a
// key without a backslash reads the same either way. set takes its keys
// through the settings lines, which unescape them alike.
#pragma once

#include "nvconfig/commands.h"

namespace nvconfig {

// Turns each argument of `options` into the key it names, in place (a key
// is never longer than its escaped form). False after saying which one is
// not an escaped key.
bool unescape_keys(const Options& options);

}  // namespace nvconfig
