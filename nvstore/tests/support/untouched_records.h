// Checks that a change of the block left alone every record it was not asked
// to change, on any block, damaged ones included. It walks the records with
// its own code, so a walk in the library that misses a record cannot hide
// the damage done to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nvstore/core/record_block.h"

namespace test_support {

struct WalkedRecord {
  std::size_t start;
  std::uint8_t type;
  std::vector<std::uint8_t> bytes;  // as far as they lie in the block
  std::size_t value;                // where its value slot starts
  std::size_t value_size;
  std::string key;                  // up to its zero byte or the block's end
};

inline std::vector<WalkedRecord> walk_records(const nvstore::Block& block) {
  std::vector<WalkedRecord> records;
  for (std::size_t at = nvstore::kRecordAreaStart; at < nvstore::kRecordAreaEnd && block[at] != 0;) {
    const std::size_t key_end = std::min(at + 4 + block[at + 1], nvstore::kBlockSize);
    const std::size_t value = at + 4 + block[at + 1] + block[at + 3];
    const std::size_t value_size = static_cast<std::size_t>(nvstore::value_slot_size(block[at]));
    const std::size_t end = value + value_size;
    WalkedRecord r{at, block[at], {block + at, block + std::min(end, nvstore::kBlockSize)}, value, value_size, {}};
    for (std::size_t k = at + 4; k < key_end && block[k] != 0; ++k) r.key += static_cast<char>(block[k]);
    records.push_back(std::move(r));
    at = end;
  }
  return records;
}

enum class Change { Set, Add, Remove, SetLockWords };

// What went wrong, or nothing. `names` are the keys the change was asked to
// touch (a prefix for Remove); `result` is what the change returned.
inline std::string untouched_records_problem(const nvstore::Block& before, const nvstore::Block& after,
                                             Change change, const std::vector<std::string>& names,
                                             int result) {
  using nvstore::kBlockSize;
  using nvstore::kRecordAreaEnd;
  using nvstore::kRecordAreaStart;
  if (std::memcmp(before, after, kRecordAreaStart) != 0) return "the header changed";
  if (std::memcmp(before + kRecordAreaEnd, after + kRecordAreaEnd, kBlockSize - kRecordAreaEnd) != 0)
    return "the trailer or the checksum word changed";
  if (result != 0 && !(change == Change::SetLockWords && result < -1)) {
    return std::memcmp(before, after, kBlockSize) == 0 ? "" : "a refused change changed the block";
  }

  const std::vector<WalkedRecord> old_records = walk_records(before);
  if (change == Change::Remove) {
    // Everything but the first record with that prefix, in the same order.
    std::vector<WalkedRecord> expected;
    bool removed = false;
    for (const WalkedRecord& r : old_records) {
      if (!removed && r.key.starts_with(names[0])) {
        removed = true;
        continue;
      }
      expected.push_back(r);
    }
    const std::vector<WalkedRecord> new_records = walk_records(after);
    if (new_records.size() < expected.size()) return "a record behind the removed one was lost";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (new_records[i].bytes != expected[i].bytes)
        return "record '" + expected[i].key + "' changed when another was removed";
    }
    return "";
  }

  // The others stay in place byte for byte; a target may change only the part
  // of its value slot that lies in the record area. Lock words are 4-byte
  // numbers, so a record of another type is never written as one.
  std::vector<bool> targeted(old_records.size(), false);
  for (const std::string& name : names) {
    for (std::size_t i = 0; i < old_records.size(); ++i) {
      if (old_records[i].key == name) {
        const std::uint8_t type = old_records[i].type;
        targeted[i] = change == Change::Set ||
                      (change == Change::SetLockWords && (type == 1 || type == 2 || type == 5));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < old_records.size(); ++i) {
    const WalkedRecord& r = old_records[i];
    for (std::size_t k = 0; k < r.bytes.size(); ++k) {
      const std::size_t at = r.start + k;
      const bool in_slot = at >= r.value && at < r.value + r.value_size;
      if (after[at] != before[at] && !(targeted[i] && in_slot))
        return "record '" + r.key + "' changed at offset " + std::to_string(at);
    }
  }
  return "";
}

}  // namespace test_support
