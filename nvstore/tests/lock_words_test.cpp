/*
 * Tests the lock-word helpers, which keep a length record "sw_lock_len" and eight number records
 * "sw_lock0" to "sw_lock7" in a block. Each case builds a block with BlockBuilder and runs
 * set_lock_words or get_lock_words on a BlockValue copy of its image. It then compares that copy
 * byte for byte with the built image, or reads it back through keys_in_order and get_value.
 * Together the cases fix when the helpers append, when they overwrite in place, and when they
 * refuse and leave the block as it was.
 */
#include "nvstore/core/lock_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nvstore/tests/support/block_builder.h"

namespace {

using test_support::BlockBuilder;
using test_support::BlockValue;
using test_support::Bytes;
using test_support::RecordSpec;
using test_support::text;
using test_support::word;

constexpr std::uint32_t kWords[8] = {0x01020304, 0xFFFFFFFF, 0, 7, 0x80000000, 42, 0xDEADBEEF, 9};

std::vector<std::string> keys_in_order(const nvstore::Block& block) {
  std::vector<std::string> keys;
  // Keys come out in block order, so comparing two such lists tells an in-place overwrite from an
  // append or a reordering.
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next())
    keys.emplace_back(reinterpret_cast<const char*>(block + walk.record().key()));
  return keys;
}

// The group with word i holding `base + i`, after an optional leading record.
BlockBuilder group(int words_present, std::uint32_t base = 100) {
  BlockBuilder b;
  // The "other" record puts sw_lock_len second, at offsets()[1], rather than at the start of the
  // block.
  b.add(2, "other", word(1));
  b.add(2, "sw_lock_len", word(5));
  for (int i = 0; i < words_present; ++i)
    b.add(2, "sw_lock" + std::to_string(i), word(base + static_cast<std::uint32_t>(i)));
  return b;
}

TEST(LockWords, AppendedToAnEmptyBlockInOrderAndReadBack) {
  BlockValue image;
  ASSERT_EQ(nvstore::set_lock_words(image.bytes, kWords, 255), 0);
  EXPECT_EQ(keys_in_order(image.bytes),
            (std::vector<std::string>{"sw_lock_len", "sw_lock0", "sw_lock1", "sw_lock2", "sw_lock3",
                                      "sw_lock4", "sw_lock5", "sw_lock6", "sw_lock7"}));
  std::uint32_t words[8] = {};
  std::int32_t length = 0;
  ASSERT_EQ(nvstore::get_lock_words(image.bytes, words, &length), 0);
  EXPECT_EQ(length, 255);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], kWords[i]) << i;
}

TEST(LockWords, LengthOutOfRangeOrNullWordsChangeNothing) {
  const struct {
    const std::uint32_t* words;
    std::int32_t length;
    int result;
  } cases[] = {{kWords, 256, -1}, {kWords, -1, -1}, {nullptr, 5, -1}, {kWords, 0, 0}};
  for (const auto& c : cases) {
    BlockValue image;
    EXPECT_EQ(nvstore::set_lock_words(image.bytes, c.words, c.length), c.result) << c.length;
    // The empty image stays empty exactly when the call fails.
    EXPECT_EQ(image == BlockValue{}, c.result != 0) << c.length;
  }
}

TEST(LockWords, WholeGroupIsOverwrittenInPlace) {
  const BlockBuilder b = group(8);
  BlockValue image = b.image();
  ASSERT_EQ(nvstore::set_lock_words(image.bytes, kWords, 17), 0);
  EXPECT_EQ(keys_in_order(image.bytes), keys_in_order(b.image().bytes));
  // 16 is 4 header bytes plus the 12 bytes of "sw_lock_len" and its terminating zero, so a length
  // stored anywhere else fails here.
  EXPECT_EQ(image.slice(b.offsets()[1] + 16, 4), word(17));
  for (int i = 0; i < 8; ++i) {
    std::uint32_t w = 0;
    ASSERT_EQ(nvstore::get_value(image.bytes, ("sw_lock" + std::to_string(i)).c_str(), &w), 0);
    EXPECT_EQ(w, kWords[i]);
  }
}

TEST(LockWords, PartialGroupFillsUpToTheGapAndRefusesToAppend) {
  const BlockBuilder b = group(4);
  std::uint32_t words[8];
  std::fill(std::begin(words), std::end(words), 0x5A5A5A5A);
  std::int32_t length = 0;
  // The read stops at the missing sw_lock4 and returns -1, yet the length and the first four words
  // are already stored; the rest of the caller's array keeps its fill.
  EXPECT_EQ(nvstore::get_lock_words(b.image().bytes, words, &length), -1);
  EXPECT_EQ(length, 5);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(words[i], i < 4 ? 100 + i : 0x5A5A5A5A) << i;

  BlockValue image = b.image();
  // With sw_lock_len present but the group incomplete, the store returns -1 without appending the
  // missing words or changing any byte.
  EXPECT_EQ(nvstore::set_lock_words(image.bytes, kWords, 1), -1);
  EXPECT_EQ(image, b.image());
}

TEST(LockWords, MissingLengthWithSomeWordsAppendsUpToTheFirstExistingWord) {
  BlockBuilder b;
  b.add(2, "sw_lock2", word(2));
  BlockValue image = b.image();
  // Appending stops at the first word already present: sw_lock_len, sw_lock0 and sw_lock1 go after
  // sw_lock2, and the call returns -2 with those three records left in the block.
  EXPECT_EQ(nvstore::set_lock_words(image.bytes, kWords, 3), -2);
  EXPECT_EQ(keys_in_order(image.bytes),
            (std::vector<std::string>{"sw_lock2", "sw_lock_len", "sw_lock0", "sw_lock1"}));
}

TEST(LockWords, WordsOfTypes1And5AreLockWordsToo) {
  BlockBuilder b;
  b.add(5, "sw_lock_len", word(5));
  // Odd words are type 1, even ones type 2 and the length type 5, so each 4-byte number type is
  // read and overwritten.
  for (int i = 0; i < 8; ++i) b.add(i % 2 ? 1 : 2, "sw_lock" + std::to_string(i), word(100 + i));
  std::uint32_t words[8] = {};
  std::int32_t length = 0;
  ASSERT_EQ(nvstore::get_lock_words(b.image().bytes, words, &length), 0);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(words[7], 107u);

  BlockValue image = b.image();
  ASSERT_EQ(nvstore::set_lock_words(image.bytes, kWords, 9), 0);
  EXPECT_EQ(keys_in_order(image.bytes), keys_in_order(b.image().bytes));
  ASSERT_EQ(nvstore::get_lock_words(image.bytes, words, &length), 0);
  EXPECT_EQ(length, 9);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], kWords[i]) << i;
}

// A lock record that is not a 4-byte number (types 1, 2 and 5) ends the read
// as a missing one does; storing the group then takes the append path, which
// the existing "sw_lock_len" refuses.
TEST(LockWords, RecordsOfAnotherTypeEndTheReadAndAreNotOverwritten) {
  const struct {
    std::uint8_t type;
    Bytes value;
  } others[] = {{3, text("ab")}, {7, text("")}, {4, text("x")},
                {6, {1, 2, 3, 4, 5, 6}}, {8, {}}, {200, {}}};
  for (const auto& other : others) {
    for (const int at : {-1, 0, 3, 7}) {  // -1: "sw_lock_len"
      SCOPED_TRACE("type " + std::to_string(other.type) + " at " + std::to_string(at));
      BlockBuilder b;
      for (int i = -1; i < 8; ++i) {
        const std::string key = i == -1 ? "sw_lock_len" : "sw_lock" + std::to_string(i);
        b.add(i == at ? RecordSpec{other.type, key, other.value, ""} : RecordSpec{2, key, word(100 + i), ""});
      }
      std::uint32_t words[8];
      std::fill(std::begin(words), std::end(words), 0xEEEEEEEE);
      std::int32_t length = -7;
      EXPECT_EQ(nvstore::get_lock_words(b.image().bytes, words, &length), -1);
      // When the length record itself has the other type, length keeps -7; otherwise it was read
      // as word(100 + -1), that is 99.
      EXPECT_EQ(length, at == -1 ? -7 : 99);
      // Words before the odd record are filled; from it on they keep 0xEEEEEEEE.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], i < at ? 100u + i : 0xEEEEEEEEu) << i;

      BlockValue image = b.image();
      EXPECT_EQ(nvstore::set_lock_words(image.bytes, kWords, 1), -1);
      EXPECT_TRUE(image == b.image());
    }
  }
}

}  // namespace
