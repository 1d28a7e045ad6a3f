// The configuration block and its record list, on a buffer the caller owns.
// Nothing here knows where the block came from; device I/O lives elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvstore {

inline constexpr std::size_t kBlockSize = 8192;
inline constexpr std::size_t kRecordAreaStart = 8;
inline constexpr std::size_t kRecordAreaEnd = 8184;  // the trailer word
inline constexpr std::size_t kChecksumOffset = 8188;
inline constexpr std::size_t kRecordHeaderSize = 4;
inline constexpr std::size_t kMaxKeyLength = 254;  // plus its zero byte in 8 bits

// What a caller's buffer holds when it did not say.
inline constexpr std::size_t kUnknownSize = SIZE_MAX;

using Block = std::uint8_t[kBlockSize];

// Value slot size of a record type: 0 for types without a value.
int value_slot_size(int type);

// One record as the walk sees it; positions are offsets in the block.
struct Record {
  std::size_t start;
  std::uint8_t type;
  std::uint8_t key_length;
  std::uint8_t enable_sense;
  std::uint8_t enable_key_length;

  std::size_t key() const { return start + kRecordHeaderSize; }
  std::size_t enable_key() const { return key() + key_length; }
  std::size_t value() const { return enable_key() + enable_key_length; }
  std::size_t value_size() const { return static_cast<std::size_t>(value_slot_size(type)); }
  std::size_t end() const { return value() + value_size(); }
};

// Walks the record list in stored order. It ends at a zero type byte, at the
// trailer word, or at a record that does not lie wholly inside the record
// area, so no record it yields reaches outside that area.
class RecordWalk {
 public:
  explicit RecordWalk(const Block& block) : block_(block) { load(kRecordAreaStart); }

  bool done() const { return done_; }
  const Record& record() const { return record_; }
  // Where the current record starts, or where the list ended.
  std::size_t position() const { return record_.start; }
  void next() { load(record_.end()); }

 private:
  void load(std::size_t start);

  const Block& block_;
  Record record_{};
  bool done_ = false;
};

// Key comparisons of a record's key text: it ends at its zero byte or at the
// end of its key field, whichever comes first.
bool key_equals(const Block& block, const Record& record, const char* name);
bool key_starts_with(const Block& block, const Record& record, const char* prefix);

// The first record whose key equals `name`; false where there is none.
bool find_record(const Block& block, const char* name, Record& found);

// Record type of `name`, or -1.
int record_type(const Block& block, const char* name);

// Copies the value of `name` into `value` by the record's type. A value that
// needs more than `capacity` bytes is refused with -1 and nothing copied.
int get_value(const Block& block, const char* name, void* value,
              std::size_t capacity = kUnknownSize);

// Overwrites the value of `name` from `value`, of which at most `available`
// bytes are read. Refused with -1 when the source does not hold what the
// record's type takes, or a text does not fit the slot.
int set_value(Block& block, const char* name, const void* value,
              std::size_t available = kUnknownSize);

// Appends a record of type 1 to 7 behind the last one.
int add_record(Block& block, const char* name, int type, const void* value);

// Where the record list ends: the offset of its zero type byte, the trailer,
// or the first record that does not fit.
std::size_t list_end(const Block& block);

// Takes out the first record whose key starts with `prefix`, moving the
// records behind it down and zeroing the bytes it frees.
int remove_record(Block& block, const char* prefix);

// Takes out `record`, found by a walk of `block`, the same way.
void remove_record_at(Block& block, const Record& record);

// Prints every record field by field on standard output.
void dump_records(const Block& block);

// CRC-32 of everything in front of the checksum word.
std::uint32_t block_checksum(const Block& block);

}  // namespace nvstore
