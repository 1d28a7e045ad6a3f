// The lock on an image file that nvconfig --image and the library take on
// the partition's file: flock, shared to read and exclusive to change, so
// that a change never interleaves with their saves.
#pragma once

#include <optional>
#include <string>

#include "nvstore/core/partition_lock.h"

namespace nvblock {

// Locks the open file `fd` of `path`, waiting up to nvconfig's default
// (10 s) while another program holds it, and saying once that it waits.
// File systems without locks leave it unlocked, as the library does.
// Returns an error message.
std::optional<std::string> lock_image(int fd, nvstore::LockMode mode, const std::string& path);

}  // namespace nvblock
