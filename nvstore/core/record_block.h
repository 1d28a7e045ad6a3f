// The configuration block and its record list, on a buffer the caller owns.
// Nothing here knows where the block came from; device I/O lives elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Types whose value is a 4-byte number, and those whose value is a text and
// its zero byte.
constexpr bool is_number_type(int type) { return type == 1 || type == 2 || type == 5; }
constexpr bool is_text_type(int type) { return type == 3 || type == 4 || type == 7; }

// How many of the `size` bytes from `offset` lie in front of `limit`.
constexpr std::size_t bytes_before(std::size_t limit, std::size_t offset, std::size_t size) {
  if (offset >= limit) return 0;
  return size < limit - offset ? size : limit - offset;
}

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

  // A damaged record's lengths can reach past the record area and past the
  // block itself; these are the parts of its fields that lie in the block.
  std::size_t key_bytes_in_block() const { return bytes_before(kBlockSize, key(), key_length); }
  std::size_t value_bytes_in_block() const { return bytes_before(kBlockSize, value(), value_size()); }
};

// Walks the record list in stored order. It ends at a zero type byte or where
// the next record would start at or behind the trailer word. It yields every
// record that starts in the record area, however far its lengths reach, so
// whatever reads or writes a record's fields bounds itself.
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
// needs more than `capacity` bytes, or a number whose slot does not lie in
// the block, is refused with -1 and nothing copied.
int get_value(const Block& block, const char* name, void* value,
              std::size_t capacity = kUnknownSize);

// The same for `record`, found by a walk of `block`.
int get_record_value(const Block& block, const Record& record, void* value,
                     std::size_t capacity = kUnknownSize);

// Overwrites the value of `name` from `value`, of which at most `available`
// bytes are read. Refused with -1 when the source does not hold what the
// record's type takes, or the value does not fit the part of the slot that
// lies in the record area.
int set_value(Block& block, const char* name, const void* value,
              std::size_t available = kUnknownSize);

// Appends a record of type 1 to 7 behind the last one.
int add_record(Block& block, const char* name, int type, const void* value);

// Lays out `record` where the list ends, at its start: the header, the
// `key_size` bytes of `key` (at most its key length) in a zeroed key field,
// the enable key from `enable_key`, a zeroed slot, and a zero type byte behind
// it. False, changing nothing, where it would reach past the record area.
// Every new record is laid out here, by the library and by the tools; inline,
// as the library's one caller then costs no more than its own copy did.
inline bool lay_record(Block& block, const Record& record, const void* key, std::size_t key_size,
                       const void* enable_key) {
  const std::size_t end = record.end();
  if (end > kRecordAreaEnd) return false;
  // In a well-formed block these bytes are the zero tail already; clearing
  // them keeps a damaged tail from leaking into the new record or behind it.
  std::uint8_t* p = block + record.start;
  std::memset(p, 0, end - record.start);
  if (end < kRecordAreaEnd) block[end] = 0;  // the list ends behind it
  p[0] = record.type;
  p[1] = record.key_length;
  p[2] = record.enable_sense;
  p[3] = record.enable_key_length;
  std::memcpy(p + kRecordHeaderSize, key, key_size);
  if (record.enable_key_length > 0) std::memcpy(block + record.enable_key(), enable_key, record.enable_key_length);
  return true;
}

// Where the record list ends: the offset of its zero type byte, or where
// the next record would start. Past the record area when the last record
// reaches past it.
std::size_t list_end(const Block& block);

// Takes out the first record whose key starts with `prefix`, moving the
// records behind it down and zeroing the bytes it frees. Refused with -1
// when a record behind it reaches past the record area, since that record
// cannot be moved whole.
int remove_record(Block& block, const char* prefix);

// Takes out `record`, found by a walk of `block`, the same way.
int remove_record_at(Block& block, const Record& record);

// Whether the list reads as one a save writes: every record of a known type
// (1 to 7) with a zero byte in its key field, lying wholly in the record
// area, and only zero bytes behind the list. An empty list walks cleanly;
// an erased block, or bits an interrupted erase left, almost never does.
bool walks_cleanly(const Block& block);

// CRC-32 of everything in front of the checksum word.
std::uint32_t block_checksum(const Block& block);

}  // namespace nvstore
