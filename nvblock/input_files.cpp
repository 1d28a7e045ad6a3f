/*
 * Reads a file, or standard input for "-", in 64 KiB pieces and hands each to a callback.
 * apply_settings_file streams settings lines that way into a copy of the block, and writes the
 * copy back only when every piece was accepted and the reader finished.
 */
#include "nvblock/input_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nvblock/files.h"
#include "nvblock/text_output.h"

namespace nvblock {

std::optional<std::string> read_pieces(const std::string& source,
                                       const std::function<bool(std::string_view, std::string&)>& use) {
  Descriptor opened;
  int fd = STDIN_FILENO;
  // For "-" no file is opened and fd stays standard input.
  if (source != "-") {
    opened = Descriptor(open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) return "cannot read " + source + ": " + std::strerror(errno);
    fd = opened.get();
  }
  std::string why;
  char piece[65536];
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    // A read interrupted by a signal is tried again; a return of zero means end of input and
    // success.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read " + source + ": " + std::strerror(errno);
    if (n == 0) return std::nullopt;
    // When use returns false, the reason it wrote into why is returned as the error.
    if (!use(std::string_view(piece, static_cast<std::size_t>(n)), why)) return why;
  }
}

std::optional<std::string> apply_settings_file(const std::string& source, nvstore::Block& block,
                                               toolkit::ByteOrder order, toolkit::ApplyOptions apply_options) {
  // Changes go to a copy, so an error at any line, or a failed read part-way, leaves block
  // untouched.
  nvstore::Block work;
  std::memcpy(work, block, sizeof work);
  toolkit::SettingsApplier applier(work, order, apply_options, source);
  char line[toolkit::kLongestLine];
  toolkit::SettingsReader reader(applier, line, sizeof line);
  if (auto error = read_pieces(source, [&](std::string_view piece, std::string& why) {
        return reader.feed(piece, to_string(why));
      }))
    return error;
  std::string why;
  // finish can still fail after every piece was fed; block is overwritten only after it succeeds.
  if (!reader.finish(to_string(why))) return why;
  std::memcpy(block, work, sizeof work);
  return std::nullopt;
}

}  // namespace nvblock
