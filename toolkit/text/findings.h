// What is wrong or unusual in a stored block, as a repair needs to know it:
// the findings, which of them make a change refused (damage) and which an
// export lossy, and the lock-word group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nvstore/core/lock_words.h"
#include "toolkit/text/value_text.h"

namespace toolkit {

enum class FindingKind : std::uint8_t {
  ChecksumMismatch,  // detail: the computed checksum
  Erased,            // all bytes 0xff
  TornSave,          // records, then 0xff from `offset` to the end; detail: the checksum word's state
  EraseCutOff,       // 0xff from the start to `offset`, older bytes behind: an erase that stopped part-way
  Blank,             // all bytes zero
  PastArea,          // a record reaches past the record area; detail: where it ends
  UnknownType,       // a type outside 1 to 7
  DuplicateKey,      // detail: where the first record with this key starts
  KeyWithoutZero,    // the key field has no zero byte
  KeyFieldLonger,    // the key field goes on behind the key's zero byte
  EmptyKey,
  TextWithoutZero,
  BytesBehindList,   // non-zero bytes behind the list; offset: the first; detail: how many; extra: list end
  LockRecordType,    // a lock record of a type other than 1, 2 or 5
  LockGroupPartial,  // some of the nine lock records; detail: which are present, a bit each
};

inline constexpr std::size_t kWholeBlock = SIZE_MAX;

struct Finding {
  FindingKind kind;
  std::size_t offset;  // where in the block it applies, or kWholeBlock
  std::size_t detail;
  std::size_t extra;
};

// A change is refused over damage: a fresh checksum would make it look sound.
bool is_damage(FindingKind kind);
// Erased, or a save or an erase cut off: no block is left to change, and
// not even --force seals it.
bool is_cut_off(FindingKind kind);
// The first finding of `stored` that is_cut_off, if any.
bool find_cut_off(const Block& stored, ByteOrder order, Finding& found);
// Where the records of a block that is erased or cut off end, by its cut
// (a finding that is_cut_off): those that start in front are the block's
// own. Behind a cut save lie erased bytes; an erase cut off leaves erased
// bytes from the start, over the header and the first type byte, and older
// ones behind.
inline std::size_t records_end(const Finding& cut) { return cut.kind == FindingKind::TornSave ? cut.offset : 0; }
// Clears the record area behind the records of a block that is erased or
// cut off, so that the erased or older bytes there are never read as
// records; the records that start in front of the cut stay whole, as
// inspect reads them. The cut goes into `cut`. False, changing nothing, for
// any other block.
inline bool clear_behind_cut(Block& block, ByteOrder order, Finding& cut) {
  if (!find_cut_off(block, order, cut)) return false;
  nvstore::RecordWalk walk(block);
  while (!walk.done() && walk.position() < records_end(cut)) walk.next();
  if (walk.position() < nvstore::kRecordAreaEnd)
    std::memset(block + walk.position(), 0, nvstore::kRecordAreaEnd - walk.position());
  return true;
}
// The export of a block with this finding does not rebuild it byte for byte.
bool makes_export_lossy(FindingKind kind);

struct FindingVisitor {
  void (*found)(void* context, const Finding& finding);
  void* context;
};

// Every finding of the stored block, in the order of the block: the block as
// a whole, then its records, then what lies behind the list, then the lock
// words. A sound block has none.
void inspect(const Block& stored, ByteOrder order, FindingVisitor visit);

// What a block whose checksum matches in the other byte order calls for:
// the image tool names its option for it; the tool on the unit, which keeps
// the unit's own order, only says what it found.
enum class OrderAdvice : std::uint8_t { NameOption, None };

// One line about `finding`, keys escaped.
void describe(Sink out, const Finding& finding, const Block& stored, ByteOrder order,
              OrderAdvice advice = OrderAdvice::NameOption);

std::uint32_t stored_checksum(const Block& stored, ByteOrder order);
bool checksum_matches(const Block& stored, ByteOrder order);
// "checksum 0x... matches", or that it does not and what the other byte
// order would explain.
void put_checksum_state(Sink out, const Block& stored, ByteOrder order,
                        OrderAdvice advice = OrderAdvice::NameOption);

struct FindingCounts {
  std::size_t all = 0, damage = 0, lossy = 0;
  Finding first_damage{}, first_lossy{};
};
FindingCounts count_findings(const Block& stored, ByteOrder order);

// Why a change of the block is refused: its first damage finding and how many
// more there are. False, writing nothing, when the block may be changed.
bool put_refusal(Sink why, const Block& stored, ByteOrder order, OrderAdvice advice = OrderAdvice::NameOption);

// The lock words: "sw_lock_len" and "sw_lock0" to "sw_lock7".
using nvstore::kLockRecords;
inline std::string_view lock_key(int index) { return nvstore::kLockKeys[index]; }

struct LockGroup {
  int present = 0;                   // how many of the nine records exist
  bool readable[kLockRecords] = {};  // present as a number in the block
  std::uint32_t values[kLockRecords] = {};
  bool complete() const;
};
LockGroup read_lock_group(const Block& stored, ByteOrder order);

}  // namespace toolkit
