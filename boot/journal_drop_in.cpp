// The systemd drop-in that names the journal's directory to the boot's
// unit, made from the settings file the unit's programs read, so that the
// path is written once: `make install-unit` installs what this prints as
// nvconfig-recover.service.d/journal.conf. The file is read with the
// library's own parser and as strictly as recover reads it: a line recover
// would refuse at every boot refuses it here.
//
//   journal_drop_in SETTINGS_FILE
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "nvstore/core/settings_file.h"

namespace {

// Whether systemd takes `path` in a unit file as it is: a full path of
// plain names, none of them "." or "..", without blanks, quotes,
// backslashes or '%', which a unit file reads otherwise.
bool is_plain_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  for (std::size_t from = 1, to; from <= path.size(); from = to + 1) {
    to = path.find('/', from);
    if (to == std::string_view::npos) to = path.size();
    const std::string_view name = path.substr(from, to - from);
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::strchr("._-+@,:~", c) != nullptr;
      if (!plain) return false;
    }
  }
  return true;
}

struct Reading {
  const char* path;
  bool refused = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: journal_drop_in SETTINGS_FILE\n", stderr);
    return 2;
  }
  Reading reading{argv[1]};
  const nvstore::SettingsFaults faults{
      [](void* raw, std::size_t line, nvstore::SettingsFault, std::string_view text) {
        auto& r = *static_cast<Reading*>(raw);
        r.refused = true;
        std::fprintf(stderr, "%s:%zu: '%.*s' is a line that recover refuses\n", r.path, line,
                     static_cast<int>(text.size()), text.data());
      },
      &reading};
  nvstore::StoreSettings settings;
  // EINVAL: a key's value it cannot take, a line said above.
  const int error = nvstore::read_settings(reading.path, settings, &faults);
  if (error != 0 && error != EINVAL)
    std::fprintf(stderr, "cannot read %s: %s\n", reading.path, std::strerror(error));
  if (error != 0 || reading.refused) return 2;
  const std::string_view journal = settings.journal;
  if (journal.empty()) {
    std::fprintf(stderr, "%s names no journal (journal=DIR): the boot files run recover, which needs one\n",
                 reading.path);
    return 2;
  }
  if (!is_plain_path(journal)) {
    std::fprintf(stderr,
                 "%s: journal=%s cannot be named in a unit file as it is: a full path of names of letters, digits "
                 "and ._-+@,:~ is\n",
                 reading.path, settings.journal);
    return 2;
  }
  std::printf(
      "# The journal's directory, journal= in /etc/nvstore.conf, written here by\n"
      "# make install-unit: change that file and install again.\n"
      "[Unit]\n"
      "RequiresMountsFor=%s\n"
      "\n"
      "[Service]\n"
      "# \"-\": a directory that is missing reaches recover, which says so.\n"
      "ReadWritePaths=-%s\n",
      settings.journal, settings.journal);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "cannot write the drop-in: %s\n", std::strerror(errno));
    return 2;
  }
  return 0;
}
