/*
 * Locks an open image file through nvstore::wait_for_lock, which repeats a non-blocking attempt
 * for up to kLockWaitSeconds and can call back to announce the wait, then turns the result into no
 * message or an error message.
 */
#include "nvblock/image_lock.h"

#include <cerrno>

#include "nvblock/files.h"
#include "toolkit/io/diagnostic.h"

namespace nvblock {

std::optional<std::string> lock_image(int fd, nvstore::LockMode mode, const std::string& path) {
  // The callbacks take only a void* context, so the lambdas capture nothing and read fd, mode and
  // path from this struct, which stays on the stack for the whole wait.
  struct Try {
    int fd;
    nvstore::LockMode mode;
    const std::string& path;
  } attempt{fd, mode, path};
  const int error = nvstore::wait_for_lock(
      {[](void* context) {
         const auto& t = *static_cast<Try*>(context);
         return nvstore::try_lock(t.fd, t.mode);
       },
       &attempt},
      nvstore::kLockWaitSeconds,
      [](void* context) {
        const auto& t = *static_cast<Try*>(context);
        toolkit::Diagnostic() << "another program is using " << toolkit::Escaped{t.path} << "; waiting up to "
                              << nvstore::kLockWaitSeconds << " s";
      },
      &attempt);
  // A file system without lock support counts as success and leaves the file unlocked.
  if (error == 0 || nvstore::lock_unsupported(error)) return std::nullopt;
  // EWOULDBLOCK after the wait means another holder kept the lock for the whole time.
  if (error == EWOULDBLOCK)
    return path + " is busy: another program held its lock for " + std::to_string(nvstore::kLockWaitSeconds) +
           " s; nothing was done (try again later)";
  // Any other code is put into errno before system_error builds the message.
  errno = error;
  return system_error("cannot lock", path);
}

}  // namespace nvblock
