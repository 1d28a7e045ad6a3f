// A save with the journal: the record of the save first (written, synced,
// renamed into place, the directory synced), then the save itself (unlock,
// erase, write, read back), then the new block as the confirmed copy and
// the record removed. A cut at any step leaves the old block, the new one,
// or a record from which recover writes the new one. The library's
// config_write and nvconfig's saves are this one; the caller holds the
// partition's lock, and the record's old block is what the flash held
// under it.
#pragma once

#include <cstdint>

#include "nvstore/core/block_storage.h"
#include "nvstore/core/journal.h"

namespace nvstore {

enum class SaveResult : std::uint8_t {
  Saved,         // read back whole; a journal_error says the copy or the record is not up to date
  RecordFailed,  // no record, so nothing was erased: journal_error says why
  SaveFailed,    // the save's own messages say why; `flash` what it left
};

// What the flash holds after a failed save.
enum class FlashLeft : std::uint8_t {
  OldBlock,  // a sound block other than the new one: under the lock, the one before
  NewBlock,
  Other,     // erased, cut off, damaged, or unreadable: the record stays for recover
};

struct SaveReport {
  SaveResult result;
  FlashLeft flash;
  int journal_error;
};

// Saves `block` with a fresh checksum. With `journal` null, a save without
// one that still says what a failure left. `old_block`, the record's old
// block, may be null when the flash could not be read; `scratch` may hold
// it, as it is used only after the record is written.
SaveReport journaled_save(const FlashDevice& device, Journal* journal, const Block* old_block, Block& block,
                          Block& scratch, MessageSink messages);

}  // namespace nvstore
