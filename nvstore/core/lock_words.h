// The eight lock words and their length, kept as type 2 records under
// reserved keys: "sw_lock_len", then "sw_lock0" to "sw_lock7".
#pragma once

#include <cstdint>

#include "nvstore/core/record_block.h"

namespace nvstore {

inline constexpr int kLockWordCount = 8;
inline constexpr int kLockRecords = 1 + kLockWordCount;  // the length, then the words
inline constexpr const char* kLockKeys[kLockRecords] = {"sw_lock_len", "sw_lock0", "sw_lock1", "sw_lock2", "sw_lock3",
                                                        "sw_lock4",    "sw_lock5", "sw_lock6", "sw_lock7"};

int get_lock_words(const Block& block, std::uint32_t* words, std::int32_t* length);
int set_lock_words(Block& block, const std::uint32_t* words, std::int32_t length);

}  // namespace nvstore
