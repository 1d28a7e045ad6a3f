// The eight lock words and their length, kept as type 2 records under
// reserved keys "sw_lock_len" and "sw_lock0" to "sw_lock7".
#pragma once

#include <cstdint>

#include "record_block.h"

namespace nvstore {

inline constexpr int kLockWordCount = 8;

int get_lock_words(const Block& block, std::uint32_t* words, std::int32_t* length);
int set_lock_words(Block& block, const std::uint32_t* words, std::int32_t length);

}  // namespace nvstore
