/*
 * Reads an optional settings file of at most 4096 bytes, one name=value line at a time, skipping
 * blank lines and lines that start with '#', and copies journal's directory into Settings. A
 * missing file succeeds and leaves settings untouched, while a read error, an oversized file, an
 * unknown name or a bad value is reported with the path and line number, and the read fails.
 */
#include "config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "output.h"
#include "text_sink.h"

namespace nvconfig {
namespace {

// The buffer holds one byte more, so reading 4097 bytes shows the file is too long.
constexpr std::size_t kLimit = 4096;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text = block_text::slice(text, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text = block_text::slice(text, 0, text.size() - 1);
  return text;
}

}  // namespace

bool read_settings(const char* path, Settings& settings) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    Message() << "cannot read " << path << ": " << SystemError{errno};
    return false;
  }
  char text[kLimit + 1];
  std::size_t size = 0;
  ssize_t n;
  // When size reaches kLimit, one more byte is requested; any byte then ends the loop as an
  // overflow.
  while (size <= kLimit && (n = read(fd, text + size, sizeof text - size)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Message() << "cannot read " << path << ": " << SystemError{errno};
      close(fd);
      return false;
    }
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  if (size > kLimit) {
    Message() << path << " holds more than " << kLimit << " bytes";
    return false;
  }
  const std::string_view all(text, size);
  std::size_t number = 0;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = trimmed(block_text::slice(all, start, end));
    // When the last line has no newline, end equals the size and start passes it, which ends the
    // loop.
    start = end + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t equals = line.find('=');
    const std::string_view name = trimmed(block_text::slice(line, 0, equals));
    // A line without '=' gets an empty value, which the check below rejects.
    const std::string_view value = equals == std::string_view::npos ? "" : trimmed(block_text::slice(line, equals + 1));
    if (name != "journal") {
      Message() << path << ":" << number << ": " << Quoted{line} << " is no setting nvconfig knows (journal=DIR is)";
      return false;
    }
    // The value must be an absolute path with room left for its terminating NUL; a later journal=
    // line replaces an earlier one.
    if (value.empty() || value[0] != '/' || value.size() >= sizeof settings.journal) {
      Message() << path << ":" << number << ": journal= takes the journal's directory as a full path, not "
                << Quoted{value};
      return false;
    }
    std::memcpy(settings.journal, value.data(), value.size());
    settings.journal[value.size()] = '\0';
  }
  return true;
}

}  // namespace nvconfig
