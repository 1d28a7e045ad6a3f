#include "nvconfig/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "nvconfig/command_line.h"
#include "nvconfig/commands.h"
#include "nvconfig/output.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/io/standard_streams.h"

const char toolkit::kProgramName[] = "nvconfig";

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::SystemError;

namespace {

// Says so when a closed standard stream cannot be held.
bool hold_standard_streams() {
  const int fd = toolkit::hold_closed_standard_streams();
  if (fd < 0) return true;
  const int error = errno;
  const char* const names[] = {"input", "output", "error"};
  // With standard error closed too, there is nowhere to say it.
  if (fcntl(STDERR_FILENO, F_GETFD) >= 0)
    Diagnostic() << "standard " << names[fd] << " is closed, and /dev/null cannot stand in for it: "
                 << SystemError{error};
  return false;
}

}  // namespace

int run_program(int argc, char** argv, System& system, Workspace& blocks) {
  if (!hold_standard_streams()) return kFailed;
  // Past a file size limit (ulimit -f) a write fails with EFBIG and is
  // reported, and a cut backup removed, instead of the signal ending the
  // program beside a part of a backup. The signal is blocked for the whole
  // call rather than ignored: the same result, without the C library's
  // signal handling code.
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  sigprocmask(SIG_BLOCK, &file_size, nullptr);

  const int status = run_command_line(argc, argv, system, blocks);
  // Everything for standard output is checked: a full disk or a closed pipe
  // must not pass for a complete export or backup.
  Output& out = standard_output();
  if (!out.flush()) {
    Diagnostic() << "cannot write standard output: " << SystemError{out.error()};
    return kFailed;
  }
  return status;
}

}  // namespace nvconfig
