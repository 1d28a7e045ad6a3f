#include "nvstore/core/record_block.h"

#include <cstring>

namespace nvstore {
namespace {

// Bytes a value of `type` occupies when copied in or out; for text types the
// text and its zero byte, found within `limit` bytes of `text` (0: no zero).
// Only text types read `text`.
std::size_t value_copy_size(std::uint8_t type, const std::uint8_t* text, std::size_t limit) {
  if (is_text_type(type)) {
    const void* zero = limit > 0 ? std::memchr(text, 0, limit) : nullptr;
    return zero ? static_cast<const std::uint8_t*>(zero) - text + 1 : 0;
  }
  if (type == 6) return 6;  // the last 2 bytes of its slot are never touched
  return static_cast<std::size_t>(value_slot_size(type));
}

}  // namespace

int value_slot_size(int type) {
  switch (type) {
    case 1:
    case 2:
    case 5:
      return 4;
    case 6:
      return 8;
    case 3:
    case 7:
      return 128;
    case 4:
      return 512;
    default:
      return 0;
  }
}

void RecordWalk::load(std::size_t start) {
  record_ = Record{start, 0, 0, 0, 0};
  // Only where a record starts is bounded; its header lies in the block then.
  if (start >= kRecordAreaEnd || block_[start] == 0) {
    done_ = true;
    return;
  }
  record_.type = block_[start];
  record_.key_length = block_[start + 1];
  record_.enable_sense = block_[start + 2];
  record_.enable_key_length = block_[start + 3];
}

bool key_equals(const Block& block, const Record& record, const char* name) {
  const std::uint8_t* key = block + record.key();
  const std::size_t length = record.key_bytes_in_block();
  for (std::size_t i = 0; i < length; ++i) {
    if (key[i] == 0) return name[i] == '\0';
    if (static_cast<std::uint8_t>(name[i]) != key[i]) return false;
  }
  return name[length] == '\0';
}

bool key_starts_with(const Block& block, const Record& record, const char* prefix) {
  const std::uint8_t* key = block + record.key();
  const std::size_t length = record.key_bytes_in_block();
  for (std::size_t i = 0;; ++i) {
    if (prefix[i] == '\0') return true;
    if (i == length || static_cast<std::uint8_t>(prefix[i]) != key[i]) return false;
  }
}

bool find_record(const Block& block, const char* name, Record& found) {
  for (RecordWalk walk(block); !walk.done(); walk.next()) {
    if (key_equals(block, walk.record(), name)) {
      found = walk.record();
      return true;
    }
  }
  return false;
}

int record_type(const Block& block, const char* name) {
  Record record;
  if (name == nullptr || !find_record(block, name, record)) return -1;
  return record.type;
}

int get_value(const Block& block, const char* name, void* value, std::size_t capacity) {
  Record record;
  if (name == nullptr || value == nullptr || !find_record(block, name, record)) return -1;
  return get_record_value(block, record, value, capacity);
}

int get_record_value(const Block& block, const Record& record, void* value, std::size_t capacity) {
  // A damaged record's slot may be cut short by the end of the block, or lie
  // wholly past it; then it holds no value.
  const std::size_t readable = record.value_bytes_in_block();
  if (record.value_size() > 0 && readable == 0) return -1;
  const std::uint8_t* slot = readable > 0 ? block + record.value() : nullptr;
  std::size_t size;
  bool terminate = false;  // a text cut at the end of its slot gets a zero byte
  if (is_text_type(record.type)) {
    size = value_copy_size(record.type, slot, readable);
    if (size == 0) {
      size = readable < record.value_size() ? readable : record.value_size() - 1;
      terminate = true;
    }
  } else {
    size = value_copy_size(record.type, nullptr, 0);
    if (size > readable) return -1;
  }
  if (size + (terminate ? 1 : 0) > capacity) return -1;

  auto* out = static_cast<std::uint8_t*>(value);
  if (size > 0) std::memcpy(out, slot, size);
  if (terminate) out[size] = 0;
  return 0;
}

int set_value(Block& block, const char* name, const void* value, std::size_t available) {
  Record record;
  if (name == nullptr || value == nullptr || !find_record(block, name, record)) return -1;

  // Only the part of the slot inside the record area may be written.
  const std::size_t writable = bytes_before(kRecordAreaEnd, record.value(), record.value_size());
  const auto* in = static_cast<const std::uint8_t*>(value);
  const std::size_t size = value_copy_size(record.type, in, available < writable ? available : writable);
  if (size > available || size > writable || (is_text_type(record.type) && size == 0)) return -1;
  if (size > 0) std::memcpy(block + record.value(), in, size);
  return 0;
}

int add_record(Block& block, const char* name, int type, const void* value) {
  if (name == nullptr || value == nullptr || type < 1 || type > 7) return -1;
  const std::size_t name_length = strnlen(name, kMaxKeyLength + 1);
  Record record;  // first any record of that name, then the new one
  if (name_length > kMaxKeyLength || find_record(block, name, record)) return -1;

  record = {list_end(block), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(name_length + 1), 0, 0};
  const auto* in = static_cast<const std::uint8_t*>(value);
  const std::size_t value_size = value_copy_size(record.type, in, record.value_size());
  if (value_size == 0 || !lay_record(block, record, name, name_length, "")) return -1;
  std::memcpy(block + record.value(), in, value_size);
  return 0;
}

bool walks_cleanly(const Block& block) {
  RecordWalk walk(block);
  for (; !walk.done(); walk.next()) {
    const Record& r = walk.record();
    if (r.type > 7 || r.end() > kRecordAreaEnd || std::memchr(block + r.key(), 0, r.key_length) == nullptr)
      return false;
  }
  for (std::size_t at = walk.position(); at < kRecordAreaEnd; ++at) {
    if (block[at] != 0) return false;
  }
  return true;
}

std::size_t list_end(const Block& block) {
  RecordWalk walk(block);
  while (!walk.done()) walk.next();
  return walk.position();
}

int remove_record(Block& block, const char* prefix) {
  if (prefix == nullptr) return -1;

  RecordWalk walk(block);
  while (!walk.done() && !key_starts_with(block, walk.record(), prefix)) walk.next();
  if (walk.done()) return -1;
  return remove_record_at(block, walk.record());
}

int remove_record_at(Block& block, const Record& record) {
  const std::size_t end = list_end(block);
  // Only the last record can reach past the area; moving it would cut it.
  if (record.end() < end && end > kRecordAreaEnd) return -1;
  const std::size_t removed_end = record.end() < kRecordAreaEnd ? record.end() : kRecordAreaEnd;
  const std::size_t kept_end = end < kRecordAreaEnd ? end : kRecordAreaEnd;
  std::memmove(block + record.start, block + removed_end, kept_end - removed_end);
  std::memset(block + record.start + (kept_end - removed_end), 0, removed_end - record.start);
  return 0;
}

}  // namespace nvstore
