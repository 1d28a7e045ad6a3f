// Random blocks for the tests of the tools' shared text: mostly well-formed, with
// everything unusual that an export has to carry (enable keys, odd key
// fields, old bytes in slots, unknown types, bytes behind the list) and now
// and then damage that it cannot.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "nvstore/core/record_block.h"
#include "toolkit/text/value_text.h"

namespace toolkit_test {

// Stores the checksum word in the given order; any byte changed afterwards leaves it stale, which
// make uses for its last, post-seal damage.
inline void seal(nvstore::Block& block, toolkit::ByteOrder order) {
  toolkit::store_word(block + nvstore::kChecksumOffset, nvstore::block_checksum(block), order);
}

// Every draw comes from one mt19937 in a fixed order of calls, so a seed and a round number are
// enough to make the same blocks again.
class RandomBlocks {
 public:
  explicit RandomBlocks(std::uint32_t seed) : random_(seed) {}

  // Uniform over 0 to below - 1; below must be at least 1, which is why the callers keep their
  // bounds positive.
  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }
  // chance(70) is true for 70 of the 100 values pick(100) can return.
  bool chance(int percent) { return pick(100) < percent; }

  // Header and trailer bytes are random in 70% of blocks each. An 8% XOR lands before the seal, so
  // the checksum still matches; the 5% flip of bit 0x40 lands after it and leaves the checksum
  // stale. An XOR with a drawn zero changes nothing.
  void make(nvstore::Block& block, toolkit::ByteOrder order) {
    std::memset(block, 0, sizeof block);
    if (chance(70))
      for (std::size_t i = 0; i < 8; ++i) block[i] = byte();
    if (chance(70))
      for (std::size_t i = nvstore::kRecordAreaEnd; i < nvstore::kChecksumOffset; ++i) block[i] = byte();
    std::size_t at = nvstore::kRecordAreaStart;
    // One block in ten tries up to 59 records, the rest up to 13; the loop stops at the first
    // record that no longer fits.
    for (int n = 0, count = pick(chance(10) ? 60 : 14); n < count; ++n) {
      if (!add_record(block, at, n)) break;
    }
    if (chance(20)) {  // old bytes behind the list
      const std::size_t end = nvstore::list_end(block);
      // Up to five random bytes land strictly behind the list end, from end + 1 to the last byte
      // of the area; the guard keeps pick's bound at 1 or more.
      for (int i = pick(6); i > 0 && end + 1 < nvstore::kRecordAreaEnd; --i)
        block[end + 1 + static_cast<std::size_t>(pick(static_cast<int>(nvstore::kRecordAreaEnd - end - 1)))] = byte();
    }
    if (chance(8)) block[static_cast<std::size_t>(pick(static_cast<int>(nvstore::kBlockSize)))] ^= byte();
    seal(block, order);
    if (chance(5)) block[static_cast<std::size_t>(pick(static_cast<int>(nvstore::kBlockSize)))] ^= 0x40;
  }

 private:
  // 3% of keys are empty and 10% are one to eight random bytes from 1 to 255, so they hold no zero
  // byte; the rest are a listed key plus n, e.g. "hostname3", except the 5% without a number,
  // which can repeat a key.
  std::string key(int n) {
    static const char* const kKeys[] = {"hostname", "a:b",      "%pct",  "#hash",      "sp ace", "eq=ual",
                                        "back\\slash", "x",     "sw_lock_len", "sw_lock3", "t\tab", "\xc3\xbc"};
    if (chance(3)) return "";
    if (chance(10)) {
      std::string bytes;
      for (int i = 1 + pick(8); i > 0; --i) bytes += static_cast<char>(1 + pick(255));
      return bytes;
    }
    std::string k = kKeys[pick(12)];
    if (!chance(5)) k += std::to_string(n);  // now and then the same key twice
    return k;
  }

  // Returns false without moving `at` when the record does not fit, which ends the block's list.
  bool add_record(nvstore::Block& block, std::size_t& at, int n) {
    // 8% of records get a type from 8 to 255, the rest 1 to 7.
    const std::uint8_t type = chance(8) ? static_cast<std::uint8_t>(8 + pick(248)) : static_cast<std::uint8_t>(1 + pick(7));
    const std::string k = key(n);
    std::string field = k + '\0';
    // Of the 12 branches, one drops the key's zero byte, one puts 1 to 4 'j' bytes behind it, and
    // one gives an empty key a key length of 0 in place of 1.
    switch (pick(12)) {
      case 0: field = k; break;                                  // no zero byte
      case 1: field += std::string(1 + pick(4), 'j'); break;    // bytes behind the zero
      case 2: if (k.empty()) field.clear(); break;              // a key length of 0
      default: break;
    }
    if (field.size() > 255) field.resize(255);
    std::string enable;
    std::uint8_t sense = 0;
    if (chance(20)) {
      sense = byte();
      for (int i = pick(6); i > 0; --i) enable += static_cast<char>(byte());
    }
    // Example: type 3 with key "hostname0", ten bytes with its zero, and no enable fields takes 4
    // + 10 + 0 + 128 = 142 bytes.
    const std::size_t slot_size = static_cast<std::size_t>(nvstore::value_slot_size(type));
    const std::size_t size = 4 + field.size() + enable.size() + slot_size;
    if (at + size > nvstore::kRecordAreaEnd) {
      // Three times in ten a record that does not fit still leaves its type and key length bytes,
      // so the list runs past the area; only when those bytes lie inside it.
      if (chance(30) && at + 4 < nvstore::kRecordAreaEnd) {  // a record past the area
        block[at] = type;
        block[at + 1] = static_cast<std::uint8_t>(field.size());
      }
      return false;
    }
    std::uint8_t* p = block + at;
    p[0] = type;
    p[1] = static_cast<std::uint8_t>(field.size());
    p[2] = sense;
    p[3] = static_cast<std::uint8_t>(enable.size());
    std::memcpy(p + 4, field.data(), field.size());
    std::memcpy(p + 4 + field.size(), enable.data(), enable.size());
    std::uint8_t* slot = p + 4 + field.size() + enable.size();
    // Half the slots start as old random bytes, which the text or number below covers only in
    // part.
    const bool plain = chance(50);
    for (std::size_t i = 0; i < slot_size; ++i) slot[i] = plain ? 0 : byte();
    // A text is 0 to slot_size - 1 nonzero bytes and a zero byte, with the slot's earlier bytes
    // behind it; 5% fill the whole slot with nonzero bytes.
    if ((type == 3 || type == 4 || type == 7) && chance(5)) {  // a text without its zero byte
      for (std::size_t i = 0; i < slot_size; ++i) slot[i] = static_cast<std::uint8_t>(1 + pick(255));
    } else if (type == 3 || type == 4 || type == 7) {
      const std::size_t length = static_cast<std::size_t>(pick(static_cast<int>(slot_size)));
      for (std::size_t i = 0; i < length; ++i) slot[i] = static_cast<std::uint8_t>(1 + pick(255));
      slot[length] = 0;
    } else {
      // Other types get random bytes in their first six slot bytes at most.
      for (std::size_t i = 0; i < slot_size && i < 6; ++i) slot[i] = byte();
    }
    at += size;
    return true;
  }

  std::mt19937 random_;
};

}  // namespace toolkit_test
