// /etc/nvstore.conf, the unit's settings for the store, read by the library
// and by nvconfig alike: a "name=value" a line, blanks around the name and
// the value dropped; a "#" at the start of a line or after a blank starts a
// comment. One parser for both: the library skips what it cannot take, so
// that a key added later never breaks a program linked earlier; nvconfig
// hears of every such line and decides. A key is one row of the table in
// settings_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nvstore {

inline constexpr char kSettingsPath[] = "/etc/nvstore.conf";
inline constexpr std::size_t kSettingSize = 256;  // a value and its zero byte

struct StoreSettings {
  char journal[kSettingSize];  // journal=DIR, the journal's directory as a full path; empty: none
  char flash[kSettingSize];    // flash=image: /dev/mtd5 is a block image, not flash; empty: flash
};

// flash=image, the only value flash= takes: the partition as a block image,
// as on a workstation.
inline bool names_image(const StoreSettings& settings) { return settings.flash[0] != '\0'; }

enum class SettingsFault : std::uint8_t {
  NotASetting,  // no name, or no "="
  UnknownName,
  BadValue,     // a value the key does not take
  LongValue,    // a key's value longer than kSettingSize - 1 bytes
  TooLong,      // longer than any setting, and naming no key
};

// The most of the file that is read: many times what its keys need, so
// that a device or a huge file in its place is not read on and on.
inline constexpr std::size_t kSettingsFileLimit = 4096;

struct SettingsFaults {
  // `text`: the line without its comment and outer blanks; of one too
  // long, its start.
  void (*found)(void* context, std::size_t line, SettingsFault fault, std::string_view text);
  void* context;
};

// Reads `path` into `settings`, which start empty. Lines it cannot take go
// to `faults`, when given, and are skipped. Returns 0; EINVAL when a key
// it knows has a value it cannot take (BadValue, LongValue: a save must
// not go on without what the file asks for), the settings it took kept;
// EFBIG for a file longer than kSettingsFileLimit; or the errno of the
// open or the read that failed, ENOENT for a missing file. After a failure
// other than EINVAL every setting is empty.
int read_settings(const char* path, StoreSettings& settings, const SettingsFaults* faults);

}  // namespace nvstore
