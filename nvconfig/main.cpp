// nvconfig: shows and changes the configuration block on the unit's flash
// partition, with the device library's own load, save and record code.
#include "command_line.h"
#include "commands.h"
#include "output.h"

int main(int argc, char** argv) {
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
