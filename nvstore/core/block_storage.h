// The block on a flash device: the load, and the save with its unlock,
// erase, checksum, write and read-back. Why one fails goes to a message
// sink, in the library's own lines.
#pragma once

#include "nvstore/core/message_sink.h"
#include "nvstore/core/record_block.h"
#include "nvstore/devices/flash_device.h"

namespace nvstore {

// The save unlocks and erases this much of the partition's start, unless
// the partition is smaller or its erase blocks are larger.
inline constexpr std::uint32_t kEraseLength = 0x20000;

// Reads the block from the start of `device`, through `scratch`, so that a
// failed load leaves `block` as it was. Returns 0 or -1.
int load_block(const FlashDevice& device, Block& block, Block& scratch, MessageSink messages);

// Unlocks and erases the first 128 KiB, stores the checksum in `block`,
// writes it and reads it back into `scratch`. Flash without block locking
// is erased all the same. When the partition refuses that range because it
// is smaller or its erase blocks are larger, the erase blocks that hold the
// block are unlocked and erased instead. A failed unlock or erase leaves
// `block` as it was. Returns 0 or -1.
int save_block(const FlashDevice& device, Block& block, Block& scratch, MessageSink messages);

}  // namespace nvstore
