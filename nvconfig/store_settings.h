// The unit's settings file as nvconfig reads it: the library's reader,
// with each line it cannot take said.
#pragma once

#include "nvconfig/system.h"
#include "nvstore/core/settings_file.h"

namespace nvconfig {

// A line nvconfig cannot take is said and skipped, except with `strict`
// (verify and recover), which refuse the file so that a mistake shows at
// boot; a key with a value it does not take is refused always, as the
// library's save refuses it. False after saying why nothing is done.
bool read_store_settings(const System& system, bool strict, nvstore::StoreSettings& settings);

}  // namespace nvconfig
