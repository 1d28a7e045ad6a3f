/*
 * Reads the unit's settings file through nvstore::read_settings and decides whether the call may
 * go on. A callback receives each faulty line, with the Context passed to it as a void pointer. It
 * counts every fault but describes only the first eight. Afterwards the library's error and the
 * fault count decide the outcome: false means a reason was printed and nothing was done.
 */
#include "nvconfig/store_settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "toolkit/io/diagnostic.h"
#include "toolkit/text/value_text.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Quoted;
using toolkit::SystemError;

// The first few faulty lines are said, then how many more.
bool read_store_settings(const System& system, bool strict, nvstore::StoreSettings& settings) {
  // The messages below spell out 4096 and 255, so if either limit changes, this assert fails until
  // the texts are updated.
  static_assert(nvstore::kSettingsFileLimit == 4096 && nvstore::kSettingSize == 256, "the messages name the limits");
  constexpr std::size_t kLinesSaid = 8;
  struct Context {
    const char* path;
    bool strict;
    std::size_t faults = 0;
  } context{system.settings_file, strict};
  const nvstore::SettingsFaults faults{
      [](void* raw, std::size_t line, nvstore::SettingsFault fault, std::string_view text) {
        auto& c = *static_cast<Context*>(raw);
        // The count keeps rising past eight so that the summary after reading can give the rest;
        // with 11 faults, 8 lines are described and "3 lines more" follows.
        if (++c.faults > kLinesSaid) return;
        Diagnostic message;
        message << c.path << ":" << line << ": " << Quoted{text};
        bool skipped = !c.strict;
        switch (fault) {
          case nvstore::SettingsFault::NotASetting:
            message << " is not NAME=VALUE";
            break;
          case nvstore::SettingsFault::UnknownName:
            message << " is no setting nvconfig knows (journal=DIR and flash=image are)";
            break;
          case nvstore::SettingsFault::BadValue:
            message << " has a value its setting does not take (journal= takes a full path, flash= takes image)";
            // A bad or overlong value never gets the "skipped" note, even when strict is off.
            skipped = false;
            break;
          case nvstore::SettingsFault::LongValue:
            message << " has a value longer than 255 bytes";
            skipped = false;
            break;
          case nvstore::SettingsFault::TooLong:
            message << "... is longer than any setting";
            break;
        }
        if (skipped) message << "; the line is skipped, as the library skips it";
      },
      &context};
  // With no settings file, the settings are zeroed, the callback never runs and the call succeeds.
  if (system.settings_file == nullptr) {
    std::memset(&settings, 0, sizeof settings);
    return true;
  }
  const int error = nvstore::read_settings(system.settings_file, settings, &faults);
  if (context.faults > kLinesSaid)
    Diagnostic() << system.settings_file << ": " << context.faults - kLinesSaid << " lines more";
  // A missing file is refused when the file's old name still exists, so settings under that name
  // are never silently ignored.
  if (error == ENOENT && system.old_settings_file != nullptr && access(system.old_settings_file, F_OK) == 0) {
    Diagnostic() << system.old_settings_file << " is now " << system.settings_file
              << ", which the library reads too: rename it (mv " << system.old_settings_file << " "
              << system.settings_file << "); nothing was done";
    return false;
  }
  if (error == EINVAL || error == EFBIG) {
    Diagnostic() << system.settings_file << (error == EFBIG ? " is over 4096 bytes" : " has a bad value")
                 << "; nothing was done";
    return false;
  }
  // ENOENT without an old file passes through here, so a missing file is no error.
  if (error != 0 && error != ENOENT) {
    Diagnostic() << "cannot read " << system.settings_file << ": " << SystemError{error} << "; nothing was done";
    return false;
  }
  // Strict mode refuses the file even when every fault was a line the library only skips.
  if (strict && context.faults > 0) {
    Diagnostic() << "verify and recover take no settings file with a line they cannot read; nothing was done";
    return false;
  }
  return true;
}

}  // namespace nvconfig
