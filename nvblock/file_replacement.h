// A file written whole or not at all: made under a temporary name beside
// it, synced, and linked or renamed into place, the directory synced; a
// half-made file is removed when the tool is interrupted. Nothing here
// knows what the file holds.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

namespace nvblock {

// What goes into the new file: false with errno set.
using Content = std::function<bool(int fd)>;

// Creates `path` holding `content`; never replaces an existing file. Where
// links cannot be made (FAT, exFAT, many network shares) it is created in
// place, and removed again on failure. Returns an error message.
std::optional<std::string> create_file(const std::string& path, const Content& content);

// Replaces the regular file `target` with `content`, keeping the owner,
// group and mode that `original` gives. Returns an error message.
std::optional<std::string> replace_file(const std::string& target, const struct stat& original,
                                        const Content& content);

}  // namespace nvblock
