#include "nvstore/core/journaled_save.h"

#include <cstring>

#include "nvstore/core/block_condition.h"

namespace nvstore {

SaveReport journaled_save(const FlashDevice& device, Journal* journal, const Block* old_block, Block& block,
                          Block& scratch, MessageSink messages) {
  // The record holds the block as it will be written, checksum and all.
  const std::uint32_t checksum = block_checksum(block);
  std::memcpy(block + kChecksumOffset, &checksum, sizeof checksum);
  if (journal != nullptr) {
    if (const int error = journal->begin_save(old_block, block))
      return {SaveResult::RecordFailed, FlashLeft::OldBlock, error};
  }
  if (save_block(device, block, scratch, messages) == 0)
    return {SaveResult::Saved, FlashLeft::NewBlock, journal != nullptr ? journal->complete(block) : 0};

  // A fresh descriptor: a failed write leaves the old one where it stopped.
  device.release(device.context);
  const bool read = device.read(device.context, 0, scratch, kBlockSize) == static_cast<long>(kBlockSize);
  device.release(device.context);
  SaveReport report{SaveResult::SaveFailed, FlashLeft::Other, 0};
  if (read && std::memcmp(scratch, block, kBlockSize) == 0)
    report.flash = FlashLeft::NewBlock;
  else if (read && classify_block(scratch).condition == BlockCondition::Sound)
    report.flash = FlashLeft::OldBlock;
  if (journal != nullptr && report.flash != FlashLeft::Other)
    report.journal_error = report.flash == FlashLeft::NewBlock ? journal->complete(block) : journal->discard();
  return report;
}

}  // namespace nvstore
