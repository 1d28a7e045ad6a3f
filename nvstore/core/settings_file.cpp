#include "nvstore/core/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvstore/devices/descriptor_io.h"

namespace nvstore {
namespace {

// A key and the values it takes.
struct Key {
  const char* name;
  char (StoreSettings::*value)[kSettingSize];
  bool (*takes)(std::string_view value);
};

bool is_full_path(std::string_view value) { return !value.empty() && value[0] == '/'; }

bool is_image(std::string_view value) { return value == "image"; }

constexpr Key kKeys[] = {
    {"journal", &StoreSettings::journal, &is_full_path},
    {"flash", &StoreSettings::flash, &is_image},
};

// The longest line that can hold a setting: a name, blanks, a value.
constexpr std::size_t kLineLimit = 2 * kSettingSize;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The bytes from `begin` to `end` without the blanks around them.
std::string_view trimmed(const char* begin, const char* end) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Takes a line, of which the first `size` bytes were kept (`cut`: not the
// rest), or says why not. True when a key it knows cannot take its value.
bool take_line(const char* line, std::size_t size, bool cut, std::size_t number, StoreSettings& settings,
               const SettingsFaults* faults) {
  const char* end = line;
  while (end < line + size && !(*end == '#' && (end == line || is_blank(end[-1])))) ++end;
  const std::string_view text = trimmed(line, end);
  // Of a line cut before any comment, its start is said.
  const bool cut_value = cut && end == line + size;
  SettingsFault fault = cut_value ? SettingsFault::TooLong : SettingsFault::NotASetting;
  if (text.empty() && !cut_value) return false;
  const char* equals = text.data();
  while (equals < end && *equals != '=') ++equals;
  const std::string_view name = trimmed(text.data(), equals);
  if (equals < end && !name.empty()) {
    const std::string_view value = trimmed(equals + 1, text.data() + text.size());
    if (!cut_value) fault = SettingsFault::UnknownName;
    for (const Key& key : kKeys) {
      if (name != key.name) continue;
      fault = SettingsFault::BadValue;
      if (cut_value || value.size() >= kSettingSize)
        fault = SettingsFault::LongValue;
      else if (key.takes(value)) {
        char* field = settings.*key.value;
        std::memcpy(field, value.data(), value.size());
        field[value.size()] = '\0';
        return false;
      }
    }
  }
  if (faults != nullptr) faults->found(faults->context, number, fault, cut_value ? std::string_view(line, size) : text);
  return fault == SettingsFault::BadValue || fault == SettingsFault::LongValue;
}

}  // namespace

int read_settings(const char* path, StoreSettings& settings, const SettingsFaults* faults) {
  std::memset(&settings, 0, sizeof settings);
  // Not waiting: a FIFO in its place reads as empty.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  char line[kLineLimit];
  std::size_t size = 0, number = 1, taken = 0;
  bool too_long = false, refused = false;
  int error = 0;
  char chunk[128];
  for (bool last = false; !last;) {
    long n = read_full(fd, chunk, sizeof chunk);
    if (n < 0) error = errno;
    if (n > 0 && (taken += static_cast<std::size_t>(n)) > kSettingsFileLimit) error = EFBIG;
    if (error != 0) break;
    if (n == 0) {  // the last line, which may lack its line end
      last = true;
      chunk[n++] = '\n';
    }
    for (long i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (size > 0 || too_long) refused |= take_line(line, size, too_long, number, settings, faults);
        size = 0, too_long = false, ++number;
      } else if (size < sizeof line) {
        line[size++] = chunk[i];
      } else {
        too_long = true;
      }
    }
  }
  close(fd);
  if (error != 0) std::memset(&settings, 0, sizeof settings);
  return error != 0 ? error : refused ? EINVAL : 0;
}

}  // namespace nvstore
