// The journal: a second copy of the block on a file system that survives a
// reboot, so that a save cut off by a power cut can be brought back. A save
// first writes a record of the block it replaces and the one it writes;
// once the new block reads back, that block becomes the confirmed copy and
// the record goes, with the old block's bytes. `recover` at boot finishes
// or undoes what a cut left. The library's saves and nvconfig's write the
// same files, so that one recover serves both.
//
// Files in the directory, each replaced whole (written under a temporary
// name, synced, renamed, the directory synced):
//   save       the unfinished save: the old block (when it could be read)
//              and the new one
//   confirmed  the last block known to be on the flash whole: the last
//              completed save, or the block recover found sound at boot
//   recovered  what the last recovery did, one line
// Each is a record: a header of its own (magic, kind, sequence number, the
// partition it belongs to, payload size), the payload, and a CRC-32 over
// all of it that an all-zero or cut-off file cannot pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nvstore/core/record_block.h"
#include "nvstore/devices/journal_files.h"

namespace nvstore {

// The files a journal's directory holds, each also under its name and
// kTemporarySuffix while it is written.
inline constexpr const char* kJournalFileNames[] = {"save", "confirmed", "recovered"};
inline constexpr char kTemporarySuffix[] = ".new";
// A record names its partition by a path of at most this many bytes, its
// zero byte included.
inline constexpr std::size_t kPartitionNameSize = 64;

enum class RecordState : std::uint8_t {
  Missing,
  Valid,
  Invalid,         // cut off, damaged or not a record
  OtherPartition,  // a record of another partition
};

class Journal {
 public:
  Journal(const JournalFiles& files, const char* partition) : files_(files), partition_(partition) {}

  // Before a save: the record of the save, synced and in place. `old_block`
  // may be null when the partition could not be read. 0 or an errno.
  int begin_save(const Block* old_block, const Block& new_block);
  // The save read back: `block` becomes the confirmed copy, and the record
  // of the save goes. 0 or an errno.
  int complete(const Block& block);
  // The save never changed the flash: its record goes. 0 or an errno.
  int discard();
  // A block found sound at boot becomes the confirmed copy. 0 or an errno.
  int confirm(const Block& block);

  // The record of an unfinished save: its sequence number, its new block,
  // and its old block when it has one (`has_old`) and `old_block` is given.
  RecordState read_save(std::uint64_t& sequence, Block& new_block, Block* old_block, bool& has_old);

  // The rest are nvconfig's alone, outside the device library
  // (journal_tool.cpp).
  RecordState read_confirmed(std::uint64_t& sequence, Block& block);
  // A journal serves one partition: whether a record of another is there,
  // whose path goes to `other` (kPartitionNameSize bytes) when it is given.
  // No record is written beside it (EXDEV).
  bool holds_other_partition(char* other);
  // What the last recovery did. 0 or an errno.
  int write_note(std::string_view note);
  RecordState read_note(char* text, std::size_t capacity, std::size_t& size);

 private:
  struct Payload {
    const std::uint8_t* bytes;
    std::size_t size;
  };
  int replace(const char* name, std::uint32_t kind, const Payload* parts, int count);
  // The records' highest sequence number; true when one is another
  // partition's, whose path goes to `other` when given.
  bool scan(std::uint64_t& highest, char* other);

  JournalFiles files_;
  const char* partition_;
};

}  // namespace nvstore
