// What a block read from the flash is, as recover and the tools' findings
// see it: sound, erased, cut off by a save or an erase, or a checksum that
// does not match over records that walk cleanly or over damage. One rule
// for the library's load, recover, nvconfig and nvblock, so that they never
// disagree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvstore/core/record_block.h"

namespace nvstore {

enum class BlockCondition : std::uint8_t {
  Sound,                  // its checksum matches
  Erased,                 // every byte 0xff
  SaveCutOff,             // records, then 0xff from `erased_at` to the end
  EraseCutOff,            // 0xff from the start to `erased_at`, older bytes behind
  MismatchOverCleanWalk,  // the checksum does not match; the records walk cleanly
  MismatchOverDamage,     // the checksum does not match; the walk finds damage
};

struct BlockState {
  BlockCondition condition;
  std::size_t erased_at;  // for a save or an erase cut off
};

// `checksum_matches`: read in the byte order the caller keeps, which for
// nvblock's images may be either.
BlockState classify_block(const Block& block, bool checksum_matches);
// The same with the checksum as the library stores it, in this processor's
// byte order.
BlockState classify_block(const Block& block);

// With the record of an unfinished save: the flash (null: unreadable)
// holds neither the record's new block nor a sound block, so that recover
// writes the new block back, and the library's load takes it.
bool save_cut_off(const Block* flash, const Block& record_new);

// Erased, or a save or an erase cut off: no block is left to keep.
constexpr bool is_cut_off(BlockCondition condition) {
  return condition == BlockCondition::Erased || condition == BlockCondition::SaveCutOff ||
         condition == BlockCondition::EraseCutOff;
}

}  // namespace nvstore
