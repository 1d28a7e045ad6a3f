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

void take_line(const char* line, std::size_t size, std::size_t number, StoreSettings& settings,
               const SettingsFaults* faults) {
  const char* end = line;
  while (end < line + size && !(*end == '#' && (end == line || is_blank(end[-1])))) ++end;
  const std::string_view text = trimmed(line, end);
  if (text.empty()) return;
  const char* equals = text.data();
  while (equals < end && *equals != '=') ++equals;
  const std::string_view name = trimmed(text.data(), equals);
  SettingsFault fault = SettingsFault::NotASetting;
  if (equals < end && !name.empty()) {
    const std::string_view value = trimmed(equals + 1, text.data() + text.size());
    fault = SettingsFault::UnknownName;
    for (const Key& key : kKeys) {
      if (name != key.name) continue;
      fault = SettingsFault::BadValue;
      if (value.size() >= kSettingSize || !key.takes(value)) break;
      char* field = settings.*key.value;
      std::memcpy(field, value.data(), value.size());
      field[value.size()] = '\0';
      return;
    }
  }
  if (faults != nullptr) faults->found(faults->context, number, fault, text);
}

}  // namespace

int read_settings(const char* path, StoreSettings& settings, const SettingsFaults* faults) {
  std::memset(&settings, 0, sizeof settings);
  // Not waiting: a FIFO in its place reads as empty.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  char line[kLineLimit];
  std::size_t size = 0, number = 1;
  bool too_long = false;
  const auto end_line = [&] {
    if (!too_long)
      take_line(line, size, number, settings, faults);
    else if (faults != nullptr)
      faults->found(faults->context, number, SettingsFault::TooLong, {line, size});
    size = 0, too_long = false, ++number;
  };
  char chunk[128];
  int error = 0;
  for (;;) {
    const long n = read_full(fd, chunk, sizeof chunk);
    if (n < 0) error = errno;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (chunk[i] == '\n')
        end_line();
      else if (size < sizeof line)
        line[size++] = chunk[i];
      else
        too_long = true;
    }
  }
  close(fd);
  if (error != 0) {
    std::memset(&settings, 0, sizeof settings);
    return error;
  }
  if (size > 0 || too_long) end_line();
  return 0;
}

}  // namespace nvstore
