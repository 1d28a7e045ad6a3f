#include "nvstore/core/block_condition.h"

#include <cstring>

namespace nvstore {

BlockState classify_block(const Block& block, bool checksum_matches) {
  std::size_t erased_to = 0;  // the run of 0xff that starts the block
  while (erased_to < kBlockSize && block[erased_to] == 0xFF) ++erased_to;
  if (erased_to == kBlockSize) return {BlockCondition::Erased, 0};
  if (checksum_matches) return {BlockCondition::Sound, 0};
  std::size_t erased_from = kBlockSize;  // the run of 0xff that ends it
  while (block[erased_from - 1] == 0xFF) --erased_from;
  // Behind a cut save lie erased bytes; the cut explains the checksum. An
  // erase cut off leaves erased bytes over the header and the first type
  // byte, and older ones behind.
  if (erased_from <= kChecksumOffset) return {BlockCondition::SaveCutOff, erased_from};
  if (erased_to > kRecordAreaStart) return {BlockCondition::EraseCutOff, erased_to};
  return {walks_cleanly(block) ? BlockCondition::MismatchOverCleanWalk : BlockCondition::MismatchOverDamage, 0};
}

BlockState classify_block(const Block& block) {
  std::uint32_t stored;
  std::memcpy(&stored, block + kChecksumOffset, sizeof stored);
  return classify_block(block, stored == block_checksum(block));
}

bool save_cut_off(const Block* flash, const Block& record_new) {
  if (flash == nullptr) return true;
  return std::memcmp(*flash, record_new, kBlockSize) != 0 &&
         classify_block(*flash).condition != BlockCondition::Sound;
}

}  // namespace nvstore
