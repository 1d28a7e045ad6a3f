// The configuration file, /etc/nvconfig.conf on the unit: a setting
// "name=value" a line, "#" starting a comment. It names the journal's
// directory, "journal=DIR", for calls that do not give --journal.
#pragma once

#include <cstddef>

namespace nvconfig {

struct Settings {
  char journal[256] = {};  // empty: none named
};

// Reads `path` into `settings`; a missing file names nothing. False after
// saying why when it cannot be read or holds a line it does not know.
bool read_settings(const char* path, Settings& settings);

}  // namespace nvconfig
