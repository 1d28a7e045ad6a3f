// A block image file on the workstation: read, convert to this machine's
// byte order for the record code, and written back whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_block.h"

namespace nvblock {

enum class ByteOrder { Big, Little };
inline ByteOrder other(ByteOrder order) { return order == ByteOrder::Big ? ByteOrder::Little : ByteOrder::Big; }

struct BlockImage {
  std::string path;                // "-" for standard input
  std::vector<std::uint8_t> file;  // the whole file, the block at `offset`
  std::size_t offset = 0;
  ByteOrder order = ByteOrder::Big;
  // The block with its number values in this machine's byte order, which is
  // what the record code expects.
  nvstore::Block block{};

  // The block as the file holds it.
  const std::uint8_t* stored() const { return file.data() + offset; }
  std::uint32_t stored_checksum() const { return stored_checksum(order); }
  std::uint32_t stored_checksum(ByteOrder read_as) const;
  std::uint32_t computed_checksum() const;
};

// Reads `path`, or standard input for "-". A file of exactly one block needs
// no offset; a longer flash dump needs one. Returns an error message, or
// nothing on success.
std::optional<std::string> read_image(const std::string& path, std::optional<std::size_t> offset,
                                      ByteOrder order, BlockImage& image);

// Puts the block back into the file in the image's byte order with a fresh
// checksum, and replaces the file through a temporary one beside it. A
// symbolic link is followed; owner, group and mode are kept. A file the user
// may not write is refused, and so is one with other hard links unless
// `force`, since replacing it would cut them.
std::optional<std::string> write_image(BlockImage& image, bool force);

// Creates `path` holding `block` (numbers in this machine's byte order) in
// `order`, with its checksum; refuses to replace an existing file.
std::optional<std::string> create_image(const std::string& path, const nvstore::Block& block, ByteOrder order);

}  // namespace nvblock
