// Moves the configuration block between memory and the flash partition.
#pragma once

#include "record_block.h"

namespace nvstore {

inline constexpr char kPartitionPath[] = "/dev/mtd5";
inline constexpr unsigned kEraseLength = 0x20000;  // first 128 KiB of the partition

// Reads the block; on failure prints why, returns -1 and leaves `block` as it was.
int load_block(Block& block);

// Unlocks and erases the partition, then stores the checksum in `block`,
// writes it and reads it back. On failure, a read-back that differs
// included, prints why and returns -1; a failed unlock or erase leaves
// `block` as it was.
int save_block(Block& block);

}  // namespace nvstore
