// nvconfig: shows and changes the configuration block on the unit's flash
// partition, with the device library's own load, save and record code.
#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "command_line.h"
#include "commands.h"
#include "output.h"

namespace {

// A standard descriptor that is closed would be the next one opened: the
// partition's, which a message or output would then be written to. Each is
// held by /dev/null instead, opened so that using it fails as a closed one
// does.
bool hold_standard_descriptors() {
  const int modes[] = {O_WRONLY, O_RDONLY, O_RDONLY};  // standard input, output, error
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (open("/dev/null", modes[fd]) != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!hold_standard_descriptors()) return nvconfig::kFailed;
  // Past a file size limit (ulimit -f) a write fails with EFBIG and is
  // reported, and a cut backup removed, instead of the signal ending the
  // program beside a part of a backup. The signal is blocked for the whole
  // call rather than ignored: the same result, without the C library's
  // signal handling code, which would take the program past 64 KiB.
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &file_size, nullptr);
  const int status = nvconfig::run_command_line(argc, argv);
  // Everything for standard output is checked: a full disk or a closed pipe
  // must not pass for a complete export or backup.
  nvconfig::Output& out = nvconfig::standard_output();
  if (!out.flush()) {
    nvconfig::Message() << "cannot write standard output: " << nvconfig::SystemError{out.error()};
    return nvconfig::kFailed;
  }
  return status;
}
