// The files a command reads, FILE or standard input for "-": restore's
// image and apply's settings.
#pragma once

#include <string_view>

#include "toolkit/text/text_sink.h"

namespace nvconfig {

// A file name as messages and settings sources show it: 'FILE', escaped,
// or "standard input".
class FileName {
 public:
  explicit FileName(const char* path);
  std::string_view view() const { return name_.text(); }

 private:
  char text_[512];
  toolkit::BufferSink name_{text_, sizeof text_};
};

// Opens `path` (standard input for "-") for reading; -1 after saying why.
int open_input(const char* path);
void close_input(int fd);

// The settings of `path` from a regular file, or spooled into a file in
// memory from anything else, read to its end; -1 after saying why.
// Settings read whole before the partition is locked keep a slow pipe from
// holding the lock.
int spooled_settings(const char* path);

}  // namespace nvconfig
