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

struct BlockImage {
  std::string path;
  std::vector<std::uint8_t> file;  // the whole file, the block at `offset`
  std::size_t offset = 0;
  ByteOrder order = ByteOrder::Big;
  // The block with its number values in this machine's byte order, which is
  // what the record code expects.
  nvstore::Block block{};

  std::uint32_t stored_checksum() const;
  std::uint32_t computed_checksum() const;
};

// Reads `path`. A file of exactly one block needs no offset; a longer flash
// dump needs one. Returns an error message, or nothing on success.
std::optional<std::string> read_image(const std::string& path, std::optional<std::size_t> offset,
                                      ByteOrder order, BlockImage& image);

// Puts the block back into the file in the image's byte order with a fresh
// checksum, and replaces the file through a temporary one beside it.
std::optional<std::string> write_image(BlockImage& image);

// Creates `path` holding an empty block; refuses to replace an existing file.
std::optional<std::string> create_empty_image(const std::string& path);

}  // namespace nvblock
