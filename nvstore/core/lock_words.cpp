#include "nvstore/core/lock_words.h"

namespace nvstore {
namespace {

constexpr const char* kLengthKey = kLockKeys[0];
const char* word_key(int index) { return kLockKeys[1 + index]; }

// The caller's words and length are 4 bytes each.
constexpr std::size_t kWordSize = 4;

// Reads the number held by `key`. A record of another type holds no lock
// word and counts as missing, so the group is never read or overwritten
// through it.
int get_word(const Block& block, const char* key, void* word) {
  Record record;
  if (word == nullptr || !find_record(block, key, record) || !is_number_type(record.type)) return -1;
  return get_record_value(block, record, word, kWordSize);
}

}  // namespace

int get_lock_words(const Block& block, std::uint32_t* words, std::int32_t* length) {
  int result = get_word(block, kLengthKey, length);
  for (int i = 0; i < kLockWordCount && result == 0; ++i) {
    result = get_word(block, word_key(i), words == nullptr ? nullptr : &words[i]);
  }
  return result;
}

int set_lock_words(Block& block, const std::uint32_t* words, std::int32_t length) {
  if (words == nullptr || length < 0 || length > 255) return -1;

  std::uint32_t probe_words[kLockWordCount];
  std::int32_t probe_length;
  if (get_lock_words(block, probe_words, &probe_length) != 0) {
    if (add_record(block, kLengthKey, 2, &length) != 0) return -1;
    for (int i = 0; i < kLockWordCount; ++i) {
      if (add_record(block, word_key(i), 2, &words[i]) != 0) return -2;
    }
    return 0;
  }

  if (set_value(block, kLengthKey, &length, kWordSize) != 0) return -3;
  for (int i = 0; i < kLockWordCount; ++i) {
    if (set_value(block, word_key(i), &words[i], kWordSize) != 0) return -4;
  }
  return 0;
}

}  // namespace nvstore
