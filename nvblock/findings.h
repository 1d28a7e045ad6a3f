// What is wrong with a block image, as a repair needs to know it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "block_image.h"

namespace nvblock {

struct Finding {
  std::string text;                   // one line, safe to print
  std::optional<std::size_t> offset;  // in the block, where it applies
  bool damage;                        // a change of the image is refused over it
};

// Every finding, in the order of the block. A clean image has none.
std::vector<Finding> inspect(const BlockImage& image);

// The checksum state in words, and what a wrong byte order would explain.
std::string checksum_state(const BlockImage& image);

// Why a change of `image` is refused, or nothing: a damaged image is not
// changed, since a fresh checksum would make it look sound. An image without
// records can always be changed.
std::optional<std::string> refusal(const BlockImage& image);

}  // namespace nvblock
