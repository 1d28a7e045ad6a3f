#include "nvconfig/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "nvconfig/command_line.h"
#include "nvconfig/commands.h"
#include "nvconfig/output.h"

namespace nvconfig {
namespace {

// A standard descriptor that is closed would be the next one opened: the
// partition's, which a message or output would then be written to. Each is
// held by /dev/null instead, opened so that using it fails as a closed one
// does. Says so when it cannot.
bool hold_standard_descriptors() {
  const int modes[] = {O_WRONLY, O_RDONLY, O_RDONLY};  // standard input, output, error
  const char* const names[] = {"input", "output", "error"};
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = open("/dev/null", modes[fd]);
    if (held == fd) continue;
    const int error = errno;
    if (held >= 0) close(held);
    // With standard error closed too, there is nowhere to say it.
    if (fcntl(STDERR_FILENO, F_GETFD) >= 0)
      Message() << "standard " << names[fd] << " is closed, and /dev/null cannot stand in for it: "
                << SystemError{error};
    return false;
  }
  return true;
}

}  // namespace

int run_program(int argc, char** argv, System& system) {
  if (!hold_standard_descriptors()) return kFailed;
  // Past a file size limit (ulimit -f) a write fails with EFBIG and is
  // reported, and a cut backup removed, instead of the signal ending the
  // program beside a part of a backup. The signal is blocked for the whole
  // call rather than ignored: the same result, without the C library's
  // signal handling code.
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &file_size, nullptr);

  const int status = run_command_line(argc, argv, system);
  // Everything for standard output is checked: a full disk or a closed pipe
  // must not pass for a complete export or backup.
  Output& out = standard_output();
  if (!out.flush()) {
    Message() << "cannot write standard output: " << SystemError{out.error()};
    return kFailed;
  }
  return status;
}

}  // namespace nvconfig
