// A block image file on the workstation: the block read from its offset, and
// the changed block written back whole or not at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "nvblock/files.h"
#include "nvstore/core/record_block.h"
#include "toolkit/text/value_text.h"

namespace nvblock {

using toolkit::ByteOrder;

struct BlockImage {
  std::string path;  // as named; "-" for standard input
  std::size_t offset = 0;
  ByteOrder order = ByteOrder::Big;
  nvstore::Block stored{};  // the block as the file holds it, numbers in `order`

  // A regular file stays open, so that a change can copy what lies around
  // the block; `target` is the file itself, symbolic links resolved.
  Descriptor file;
  struct stat status {};
  std::string target;
};

// Reads the block of `path`, or of standard input for "-": a file of exactly
// one block needs no offset, a longer flash dump does. Pipes and devices are
// read as far as the block needs, never whole. A regular file is locked
// shared (image_lock.h) while the image lives. Returns an error message.
std::optional<std::string> read_image(const std::string& path, std::optional<std::size_t> offset, ByteOrder order,
                                      BlockImage& image);

struct ChangeTarget {
  bool cut_links = false;             // replace a file that has other hard links
  std::optional<std::string> output;  // write there instead ("-": standard output)
};

// Reads an image that a change will replace: only a regular file, checked
// before it is opened, that the user may write, locked exclusively while the
// image lives, so that the rename is done before another program reads it.
// With an output elsewhere any readable image will do.
std::optional<std::string> read_for_change(const std::string& path, std::optional<std::size_t> offset,
                                           ByteOrder order, const ChangeTarget& where, BlockImage& image);

// Writes a fresh checksum into the block in the image's byte order.
void seal(nvstore::Block& stored, ByteOrder order);

// Seals the block and puts it back: the file is replaced through a temporary
// one beside it, keeping owner, group and mode, or the output is created.
std::optional<std::string> write_change(BlockImage& image, const ChangeTarget& where);

// Creates `path` (standard output for "-") holding the block; never replaces
// an existing file.
std::optional<std::string> create_image(const std::string& path, const nvstore::Block& stored);

}  // namespace nvblock
