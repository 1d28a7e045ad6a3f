/*
 * Tests the record-block functions against hand-built blocks. BlockBuilder lays records out from
 * offset 8. Each record is a four-byte header that begins with the type and the key length (the
 * length counts the key's zero), then the key, then the enable key, then a value slot whose size
 * value_slot_size gives by type. Each test builds an image, runs one lookup, walk or change on a
 * copy, and compares the result and the bytes with what that layout predicts. The DamagedBlock
 * fixture builds records whose lengths reach past the record area, which ends 8 bytes before the
 * block's end. Its tests show that reads and writes stay bounded and that a refused change leaves
 * every byte as it was.
 */
#include "nvstore/core/record_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "nvstore/core/lock_words.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using nvstore::kRecordAreaEnd;
using test_support::BlockBuilder;
using test_support::BlockValue;
using test_support::Bytes;
using test_support::text;
using test_support::word;

// Slot sizes by type: types 1, 2 and 5 hold a 4-byte word, type 6 has an 8-byte slot, types 3 and
// 7 have 128 bytes and type 4 has 512. Any other type has no slot, including negative types and
// types past a byte.
TEST(ValueSlotSize, ByType) {
  const struct {
    int type;
    int size;
  } cases[] = {{1, 4}, {2, 4}, {5, 4}, {6, 8}, {3, 128}, {7, 128}, {4, 512},
               {0, 0}, {8, 0}, {255, 0}, {256, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(nvstore::value_slot_size(c.type), c.size) << c.type;
}

// A zero type byte at offset 8 ends the list at once, so nothing is found, not even the empty key.
TEST(RecordWalk, EmptyBlockHoldsNoRecords) {
  const BlockValue zero;
  EXPECT_TRUE(nvstore::RecordWalk(zero.bytes).done());
  EXPECT_EQ(nvstore::record_type(zero.bytes, ""), -1);
  EXPECT_EQ(nvstore::record_type(zero.bytes, "sw_lock_len"), -1);
  char out[4] = {};
  EXPECT_EQ(nvstore::get_value(zero.bytes, "sw_lock_len", out), -1);
}

TEST(RecordWalk, StepsOverUnknownTypesAndEnableKeys) {
  // Type 9 has no slot, so the first record is 9 bytes long. The second record's value starts
  // after its 4-byte header, "abcd2" with its zero (6 bytes) and the 3-byte enable key, which
  // carries no zero of its own.
  BlockBuilder b;
  b.add(9, "abcd")  // 4 + 5 bytes, no value slot
      .add({2, "abcd2", word(7), "xyz"})
      .add(2, "last", word(9));
  nvstore::RecordWalk walk(b.image().bytes);
  ASSERT_FALSE(walk.done());
  EXPECT_EQ(walk.record().end() - walk.record().start, 9u);
  walk.next();
  EXPECT_EQ(walk.position(), b.offsets()[0] + 9);
  EXPECT_EQ(walk.record().value(), b.offsets()[1] + 4 + 6 + 3);
  walk.next();
  EXPECT_EQ(walk.position(), b.offsets()[2]);
  walk.next();
  EXPECT_TRUE(walk.done());
  EXPECT_EQ(walk.position(), b.end());
}

TEST(RecordWalk, EndsAtTheTrailerWithoutAZeroTypeByte) {
  // The builder's trailer bytes are not zero, so only the bound stops the walk.
  BlockBuilder b;
  // The list is filled with type 9 records right up to kRecordAreaEnd. The last position visited
  // must be the builder's last record, and the walk must end exactly at the area's end.
  b.add(4, "big", text("v")).fill_until(kRecordAreaEnd);
  ASSERT_NE(b.image().bytes[kRecordAreaEnd], 0);

  nvstore::RecordWalk walk(b.image().bytes);
  std::size_t last = 0;
  for (; !walk.done(); walk.next()) last = walk.position();
  EXPECT_EQ(walk.position(), kRecordAreaEnd);
  EXPECT_EQ(last, b.offsets().back());
}

// Damaged blocks: records whose lengths reach past the record area. The walk
// yields them; each operation bounds its own reads and writes.
class DamagedBlock : public ::testing::Test {
 protected:
  // Type 9 records up to offset 7718, then a type 4 record whose 512-byte
  // slot starts at 7727 and reaches 55 bytes past the area.
  static constexpr std::size_t kKeepAt = 7718;
  // 7718 + 512 reaching 55 bytes past the area puts kRecordAreaEnd at 8184: 7727 + 512 = 8239, and
  // 8239 - 55 = 8184.
  static BlockBuilder keep_past_the_area() {
    BlockBuilder b;
    b.add(2, "first", word(1)).fill_until(kKeepAt).add(4, "KEEP", text("kept"));
    return b;
  }
  // A record starting 4 bytes before the trailer: its key runs into the
  // trailer and checksum word, its value slot lies wholly past the block.
  static BlockBuilder key_past_the_block(std::uint8_t type = 2) {
    BlockBuilder b;
    // The header {type, 10, 0, 0} fills kRecordAreaEnd - 4 up to kRecordAreaEnd. The 10-byte key
    // would then start there and end 2 bytes past the 8-byte trailer.
    b.add(2, "first", word(1)).fill_until(kRecordAreaEnd - 4).raw({type, 10, 0, 0});
    return b;
  }
  // This is the key as a lookup sees it when the block's end cuts it off: the eight trailer bytes,
  // with no zero behind them.
  static std::string trailer_key() { return "\xB0\xB1\xB2\xB3\xB4\xB5\xB6\xB7"; }
};

TEST_F(DamagedBlock, TheWalkVisitsARecordReachingPastTheArea) {
  const BlockBuilder b = keep_past_the_area();
  const auto& block = b.image().bytes;
  EXPECT_EQ(nvstore::record_type(block, "KEEP"), 4);
  // list_end follows the stored lengths, not the area: 7718 + 4 + 5 + 512 = 8239, which is past
  // the area's end.
  EXPECT_EQ(nvstore::list_end(block), kKeepAt + 4 + 5 + 512);
  Bytes out(512, 0x5A);
  // The slot is 512 bytes, but only "kept" and its zero are copied, so out[5] keeps the 0x5A fill.
  ASSERT_EQ(nvstore::get_value(block, "KEEP", out.data()), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), text("kept"));
  EXPECT_EQ(out[5], 0x5A);
}

TEST_F(DamagedBlock, ReadsStopAtTheEndOfTheBlock) {
  // ASan reports any read past the block these make.
  // The key is cut by the block's end; with no slot in the block there is no
  // value to read, whatever the type.
  for (const std::uint8_t type : {1, 2, 3, 4, 5, 6, 7}) {
    const BlockBuilder b = key_past_the_block(type);
    const auto& block = b.image().bytes;
    EXPECT_EQ(nvstore::record_type(block, trailer_key().c_str()), type);
    Bytes out(600, 0x5A);
    EXPECT_EQ(nvstore::get_value(block, trailer_key().c_str(), out.data()), -1) << int{type};
    EXPECT_EQ(out, Bytes(600, 0x5A)) << int{type};
  }

  // A text slot with no zero byte in it stops at the end of the block.
  BlockBuilder t;
  // The record starts at 8100, and the key "t" with its zero ends at 8106. The 128-byte slot would
  // end at 8234. The 78 'y' bytes fill 8106 to 8184, so the copy runs on through the 8 trailer
  // bytes to the block's end at 8192 and then appends a zero at out[86].
  t.add(2, "first", word(1)).fill_until(8100).add(3, "t", Bytes(78, 'y'));
  Bytes text_out(200, 0x5A);
  ASSERT_EQ(nvstore::get_value(t.image().bytes, "t", text_out.data()), 0);
  EXPECT_EQ(Bytes(text_out.begin(), text_out.begin() + 78), Bytes(78, 'y'));
  EXPECT_EQ(t.image().slice(kRecordAreaEnd, 8), Bytes(text_out.begin() + 78, text_out.begin() + 86));
  EXPECT_EQ(text_out[86], 0);
  EXPECT_EQ(text_out[87], 0x5A);
}

TEST_F(DamagedBlock, ChangesStayInsideTheRecordAreaAndSpareOtherRecords) {
  const BlockBuilder b = keep_past_the_area();
  const std::size_t slot = kKeepAt + 4 + 5;
  // fits has 8184 - 7727 - 1 = 456 characters, so its zero lands on the area's last byte.
  const std::string fits(kRecordAreaEnd - slot - 1, 'f');
  const std::string crosses(kRecordAreaEnd - slot, 'c');  // its zero byte would land on the trailer
  const std::uint32_t v = 7;
  const std::uint32_t words[8] = {};
  const struct {
    const char* what;
    std::function<int(nvstore::Block&)> change;
    int result;
  } cases[] = {
      {"add behind a record that reaches past the area", [&](auto& blk) { return nvstore::add_record(blk, "x", 1, &v); }, -1},
      {"set a text that fits the slot's part in the area", [&](auto& blk) { return nvstore::set_value(blk, "KEEP", fits.c_str()); }, 0},
      {"set a text that reaches the trailer", [&](auto& blk) { return nvstore::set_value(blk, "KEEP", crosses.c_str()); }, -1},
      {"remove a record in front of it", [&](auto& blk) { return nvstore::remove_record(blk, "first"); }, -1},
      {"lock words, appended behind it", [&](auto& blk) { return nvstore::set_lock_words(blk, words, 1); }, -1},
  };
  // Each refused change runs on a fresh copy, which must still equal the original byte for byte.
  for (const auto& c : cases) {
    BlockValue image = b.image();
    EXPECT_EQ(c.change(image.bytes), c.result) << c.what;
    if (c.result != 0) EXPECT_EQ(image, b.image()) << c.what;
  }

  // The accepted set writes only the text and its zero into the slot. Everything before the slot
  // and the trailer stay as built.
  BlockValue image = b.image();
  ASSERT_EQ(nvstore::set_value(image.bytes, "KEEP", fits.c_str()), 0);
  EXPECT_EQ(image.slice(slot, fits.size() + 1), text(fits));
  EXPECT_EQ(image.slice(0, slot), b.image().slice(0, slot));
  EXPECT_EQ(image.slice(kRecordAreaEnd, 8), b.image().slice(kRecordAreaEnd, 8));
}

TEST_F(DamagedBlock, RemovingTheRecordThatReachesPastClearsOnlyTheArea) {
  const BlockBuilder b = keep_past_the_area();
  BlockValue image = b.image();
  // Removing the last record zeroes from its start to the area's end only. The part its lengths
  // claim past kRecordAreaEnd is not cleared, so the trailer survives and the list now ends at
  // 7718.
  ASSERT_EQ(nvstore::remove_record(image.bytes, "KEEP"), 0);
  EXPECT_EQ(image.slice(0, kKeepAt), b.image().slice(0, kKeepAt));
  EXPECT_EQ(image.slice(kKeepAt, kRecordAreaEnd - kKeepAt), Bytes(kRecordAreaEnd - kKeepAt, 0));
  EXPECT_EQ(image.slice(kRecordAreaEnd, 8), b.image().slice(kRecordAreaEnd, 8));
  EXPECT_EQ(nvstore::list_end(image.bytes), kKeepAt);

  // With no slot in the block, a set writes nothing either.
  BlockValue cut = key_past_the_block().image();
  EXPECT_EQ(nvstore::set_value(cut.bytes, trailer_key().c_str(), "abcd"), -1);
  EXPECT_EQ(cut, key_past_the_block().image());
}

// walks_cleanly accepts only an empty list or well-formed records of known types. It rejects an
// all-0xFF block, an unknown type, a record past the area, a key with no zero, and nonzero bytes
// after the list's ending zero.
TEST(WalksCleanly, OnlyAListASaveWrites) {
  const BlockValue empty;
  BlockValue erased;
  std::memset(erased.bytes, 0xFF, sizeof erased.bytes);
  BlockBuilder sound;
  sound.add(3, "hostname", text("unit-1")).add(2, "boot_count", word(7));
  BlockBuilder unknown_type;
  unknown_type.add(3, "hostname", text("unit-1")).add(9, "odd");
  BlockBuilder past_area;
  past_area.add(4, "big", text("v")).fill_until(kRecordAreaEnd - 100).add(4, "over", text("x"));
  BlockBuilder key_without_zero;
  key_without_zero.raw({2, 3, 0, 0, 'a', 'b', 'c', 1, 2, 3, 4});
  BlockBuilder bytes_behind = sound;
  bytes_behind.raw({0, 0, 0x55});
  const struct {
    const char* name;
    const BlockValue& block;
    bool clean;
  } cases[] = {
      {"an empty list", empty, true},
      {"records of known types", sound.image(), true},
      {"an erased block", erased, false},
      {"a record of an unknown type", unknown_type.image(), false},
      {"a record reaching past the area", past_area.image(), false},
      {"a key without its zero byte", key_without_zero.image(), false},
      {"bytes behind the list", bytes_behind.image(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nvstore::walks_cleanly(c.block.bytes), c.clean) << c.name;
}

// find_record compares whole keys, so "sw_lock" and "sw_lock_len" never match each other.
// key_starts_with treats its argument as a prefix of the record's key, and the empty prefix counts
// too.
TEST(KeyComparison, ExactForLookupsPrefixForRemove) {
  BlockBuilder b;
  b.add(2, "sw_lock", word(1)).add(2, "sw_lock_len", word(2));
  const auto& block = b.image().bytes;
  nvstore::Record first;
  ASSERT_TRUE(nvstore::find_record(block, "sw_lock_len", first));
  EXPECT_EQ(first.start, b.offsets()[1]);
  ASSERT_TRUE(nvstore::find_record(block, "sw_lock", first));
  EXPECT_EQ(first.start, b.offsets()[0]);
  EXPECT_FALSE(nvstore::find_record(block, "sw_loc", first));
  EXPECT_FALSE(nvstore::find_record(block, "sw_lock_len2", first));

  // One call to next() moves the walk onto the second record, "sw_lock_len".
  nvstore::RecordWalk walk(block);
  walk.next();
  EXPECT_TRUE(nvstore::key_starts_with(block, walk.record(), "sw_lock"));
  EXPECT_TRUE(nvstore::key_starts_with(block, walk.record(), ""));
  EXPECT_FALSE(nvstore::key_starts_with(block, walk.record(), "sw_lock_len_x"));
}

TEST(KeyComparison, KeyWithoutZeroByteEndsAtItsField) {
  // KEYLEN 3 holding "abc" with no zero; the value word follows directly.
  BlockBuilder b;
  // The key field's three bytes are "abc"; 'd', 'e' and the two zeros are the value word. A lookup
  // of "abcde" must therefore not read on into the value.
  b.raw({2, 3, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0});
  const auto& block = b.image().bytes;
  EXPECT_EQ(nvstore::record_type(block, "abc"), 2);
  EXPECT_EQ(nvstore::record_type(block, "abcde"), -1);
}

TEST(RecordType, FirstMatchWinsAndUnknownTypesAreFound) {
  BlockBuilder b;
  // The unknown type 200 is still reported. Of the two records keyed "dup", the first (type 3)
  // wins, and a null key finds nothing.
  b.add(200, "odd").add(3, "dup", text("one")).add(2, "dup", word(2));
  EXPECT_EQ(nvstore::record_type(b.image().bytes, "odd"), 200);
  EXPECT_EQ(nvstore::record_type(b.image().bytes, "dup"), 3);
  EXPECT_EQ(nvstore::record_type(b.image().bytes, nullptr), -1);
}

TEST(GetValue, CopiesWhatTheTypeHolds) {
  BlockBuilder b;
  // Types 1, 2 and 5 copy their word, and type 6 copies 6 of its 8 slot bytes, leaving the 0xEE
  // pair behind. Texts copy up to and including their zero. The byte just past each expected value
  // must keep the 0x5A fill.
  b.add(1, "t1", word(0x01020304))
      .add(2, "t2", {0x00, 0x00, 0x01, 0x2C})
      .add(5, "t5", word(0xCAFEF00D))
      .add(6, "t6", {1, 2, 3, 4, 5, 6, 0xEE, 0xEE})
      .add(3, "t3", text("abc"))
      .add(4, "t4", text(std::string(511, 'x')))
      .add(7, "t7", text("seven"));
  const struct {
    const char* key;
    Bytes expected;
  } cases[] = {
      {"t1", word(0x01020304)}, {"t2", {0x00, 0x00, 0x01, 0x2C}}, {"t5", word(0xCAFEF00D)},
      {"t6", {1, 2, 3, 4, 5, 6}}, {"t3", text("abc")}, {"t4", text(std::string(511, 'x'))},
      {"t7", text("seven")},
  };
  for (const auto& c : cases) {
    Bytes out(600, 0x5A);
    ASSERT_EQ(nvstore::get_value(b.image().bytes, c.key, out.data()), 0) << c.key;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expected.size()), c.expected) << c.key;
    EXPECT_EQ(out[c.expected.size()], 0x5A) << c.key << " wrote past its value";
  }
}

// A record with no slot reports success and copies nothing.
TEST(GetValue, UnknownTypeCopiesNothingButSucceeds) {
  BlockBuilder b;
  b.add(8, "eight");
  Bytes out(4, 0x5A);
  EXPECT_EQ(nvstore::get_value(b.image().bytes, "eight", out.data()), 0);
  EXPECT_EQ(out, Bytes(4, 0x5A));
}

TEST(GetValue, RefusesNullAndMissingWithoutTouchingTheDestination) {
  BlockBuilder b;
  b.add(2, "k", word(1));
  Bytes out(4, 0x5A);
  EXPECT_EQ(nvstore::get_value(b.image().bytes, nullptr, out.data()), -1);
  EXPECT_EQ(nvstore::get_value(b.image().bytes, "k", nullptr), -1);
  EXPECT_EQ(nvstore::get_value(b.image().bytes, "missing", out.data()), -1);
  EXPECT_EQ(out, Bytes(4, 0x5A));
}

// A slot of 128 'y' bytes with no zero yields 127 'y' bytes plus an added zero, so the copy never
// exceeds the slot's 128 bytes.
TEST(GetValue, TextWithoutZeroByteStopsAtTheSlotEnd) {
  BlockBuilder b;
  b.add(3, "t", Bytes(128, 'y'));
  Bytes out(200, 0x5A);
  ASSERT_EQ(nvstore::get_value(b.image().bytes, "t", out.data()), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), text(std::string(127, 'y')));
  EXPECT_EQ(out[128], 0x5A);
}

// The capacity argument counts the whole copy. "abcdef" and its zero need 7 bytes, more than 4, so
// nothing is written; the 4-byte word fits exactly.
TEST(GetValue, CapacityRefusesLargerValues) {
  BlockBuilder b;
  b.add(3, "t", text("abcdef")).add(2, "w", word(3));
  Bytes out(4, 0x5A);
  EXPECT_EQ(nvstore::get_value(b.image().bytes, "t", out.data(), 4), -1);
  EXPECT_EQ(out, Bytes(4, 0x5A));
  EXPECT_EQ(nvstore::get_value(b.image().bytes, "w", out.data(), 4), 0);
  EXPECT_EQ(out, word(3));
}

TEST(SetValue, WritesByTheStoredType) {
  BlockBuilder b;
  b.add(2, "w", word(1))
      .add(6, "mac", {9, 9, 9, 9, 9, 9, 0xAB, 0xCD})
      .add(3, "t", text(std::string(100, 'o')))
      .add(8, "none");
  BlockValue image = b.image();
  const BlockValue before = image;
  auto& block = image.bytes;

  // Value offsets follow the header: 4 bytes plus "w" and its zero give +6, and "mac" with its
  // zero gives +8. A type 6 set writes only the first 6 slot bytes, so 0xAB 0xCD remain.
  EXPECT_EQ(nvstore::set_value(block, "w", word(0x11223344).data()), 0);
  EXPECT_EQ(image.slice(b.offsets()[0] + 6, 4), word(0x11223344));

  const Bytes mac = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(nvstore::set_value(block, "mac", mac.data()), 0);
  EXPECT_EQ(image.slice(b.offsets()[1] + 8, 8), (Bytes{1, 2, 3, 4, 5, 6, 0xAB, 0xCD}));

  // A text set writes "abc" and its zero and leaves the rest of the 128-byte slot holding the old
  // 'o' bytes.
  EXPECT_EQ(nvstore::set_value(block, "t", "abc"), 0);
  const std::size_t slot = b.offsets()[2] + 6;
  EXPECT_EQ(image.slice(slot, 4), text("abc"));
  EXPECT_EQ(image.slice(slot + 4, 124), before.slice(slot + 4, 124));

  const BlockValue unchanged = image;
  // A type with no slot accepts the set and changes nothing.
  EXPECT_EQ(nvstore::set_value(block, "none", "xyz"), 0);
  EXPECT_EQ(image, unchanged);
}

TEST(SetValue, RefusesWhatDoesNotFit) {
  BlockBuilder b;
  b.add(3, "t", text("old")).add(4, "big", text("old")).add(2, "w", word(1));
  BlockValue image = b.image();
  const BlockValue before = image;
  auto& block = image.bytes;
  // 128 characters plus the zero need 129 bytes in a 128-byte slot, and 512 plus the zero overflow
  // the 512-byte slot. The lengths 127 and 511 fit, as the last two calls show.
  EXPECT_EQ(nvstore::set_value(block, "t", std::string(128, 'x').c_str()), -1);
  EXPECT_EQ(nvstore::set_value(block, "big", std::string(512, 'x').c_str()), -1);
  EXPECT_EQ(nvstore::set_value(block, nullptr, "x"), -1);
  EXPECT_EQ(nvstore::set_value(block, "t", nullptr), -1);
  EXPECT_EQ(nvstore::set_value(block, "missing", "x"), -1);
  // The last argument limits how many source bytes may be read, and "abcd" has no zero within
  // those 4.
  EXPECT_EQ(nvstore::set_value(block, "t", "abcd", 4), -1);  // no zero in the 4 bytes given
  EXPECT_EQ(image, before);

  EXPECT_EQ(nvstore::set_value(block, "t", std::string(127, 'x').c_str()), 0);
  EXPECT_EQ(nvstore::set_value(block, "big", std::string(511, 'x').c_str()), 0);
}

TEST(AddRecord, LaysTheRecordIntoTheZeroTail) {
  BlockValue image;
  const std::uint32_t v = 0x000000FF;
  // The worked layout at offset 8 is type 2 and key length 12 ("sw_lock_len" is 11 characters plus
  // its zero). The key sits at 12–24 and the value word at 24–28, and the zero tail begins at 28,
  // where the next record goes.
  ASSERT_EQ(nvstore::add_record(image.bytes, "sw_lock_len", 2, &v), 0);
  EXPECT_EQ(image.slice(8, 4), (Bytes{2, 12, 0, 0}));
  EXPECT_EQ(image.slice(12, 12), text("sw_lock_len"));
  EXPECT_EQ(image.slice(24, 4), word(0xFF));
  EXPECT_EQ(image.bytes[28], 0);

  // Type 6 copies six bytes, and the last two bytes of its slot stay zero.
  ASSERT_EQ(nvstore::add_record(image.bytes, "mac", 6, "\1\2\3\4\5\6"), 0);
  nvstore::Record r;
  ASSERT_TRUE(nvstore::find_record(image.bytes, "mac", r));
  EXPECT_EQ(r.start, 28u);
  EXPECT_EQ(image.slice(r.value(), 8), (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
}

TEST(AddRecord, RefusesAndLeavesTheBlockUnchanged) {
  BlockBuilder b;
  b.add(2, "sw_lock_len", word(1)).add(3, "name", text("x"));
  // A 254-character key gives a key length of 255, the most the length byte holds; a 255-character
  // key would need 256.
  const std::string key254(254, 'k');
  const std::string key255(255, 'k');
  const std::string text128(128, 't');
  const struct {
    const char* what;
    const char* key;
    int type;
    const void* value;
  } cases[] = {
      {"existing key", "sw_lock_len", 2, "abcd"},
      {"type 0", "new", 0, "abcd"},
      {"type 8", "new", 8, "abcd"},
      {"type -1", "new", -1, "abcd"},
      {"null key", nullptr, 2, "abcd"},
      {"null value", "new", 2, nullptr},
      {"key of 255 characters", key255.c_str(), 2, "abcd"},
      {"text too long", "new", 3, text128.c_str()},
  };
  // Every case must return -1 and leave a fresh copy of the block unchanged.
  for (const auto& c : cases) {
    BlockValue image = b.image();
    EXPECT_EQ(nvstore::add_record(image.bytes, c.key, c.type, c.value), -1) << c.what;
    EXPECT_EQ(image, b.image()) << c.what;
  }
  BlockValue image = b.image();
  EXPECT_EQ(nvstore::add_record(image.bytes, key254.c_str(), 2, "abcd"), 0);
}

TEST(AddRecord, RefusesARecordThatDoesNotFit) {
  BlockValue image;
  const std::string value(511, 'v');
  // Keys "0" to "9" need 4 + 2 + 512 = 518 bytes each and "10" to "14" need 519, for 7775 in all.
  // A 16th record of 519 bytes would reach past 8176.
  int added = 0;
  while (nvstore::add_record(image.bytes, std::to_string(added).c_str(), 4, value.c_str()) == 0)
    ++added;
  EXPECT_EQ(added, 15);  // 15 records of 4 + 3 + 512 bytes fit in 8176
  const BlockValue full = image;

  // Room is left for small records, then none at all.
  while (nvstore::add_record(image.bytes, ("w" + std::to_string(added)).c_str(), 2, "abcd") == 0)
    ++added;
  const std::size_t end = nvstore::list_end(image.bytes);
  EXPECT_LE(end, kRecordAreaEnd);
  // No further 12-byte record fits, and the trailer is never touched.
  EXPECT_GT(end + 4 + 4 + 4, kRecordAreaEnd);
  EXPECT_EQ(image.slice(kRecordAreaEnd, 8), full.slice(kRecordAreaEnd, 8));
}

TEST(RemoveRecord, MovesLaterRecordsDownAndZeroesTheFreedBytes) {
  BlockBuilder b;
  b.add(2, "a", word(1)).add({3, "sw_lock_len", text("x"), "en", 7}).add(2, "c", word(3));
  BlockValue image = b.image();
  // "sw_lock" is a prefix of "sw_lock_len", so the middle record goes. "c" moves down to where
  // that record began, and the bytes freed behind it are zeroed, so the image equals one built
  // without the removed record.
  ASSERT_EQ(nvstore::remove_record(image.bytes, "sw_lock"), 0);

  BlockBuilder expected;
  expected.add(2, "a", word(1)).add(2, "c", word(3));
  EXPECT_EQ(image, expected.image());

  // Adding behind the moved record shows that the list's end moved down with it.
  ASSERT_EQ(nvstore::add_record(image.bytes, "d", 2, word(4).data()), 0);
  EXPECT_EQ(nvstore::record_type(image.bytes, "c"), 2);
  EXPECT_EQ(nvstore::record_type(image.bytes, "d"), 2);
}

TEST(RemoveRecord, MatchesByPrefix) {
  BlockBuilder b;
  b.add(2, "alpha", word(1)).add(2, "beta", word(2));
  const struct {
    const char* name;
    int result;
    const char* gone;
  } cases[] = {
      {"", 0, "alpha"},    {"al", 0, "alpha"},     {"b", 0, "beta"},
      {"beta2", -1, ""},   {"alphabet", -1, ""},   {nullptr, -1, ""},
  };
  // Removal takes the first record whose key starts with the name. The empty name removes "alpha",
  // a name longer than every key matches nothing, and a null name is refused with the block
  // unchanged.
  for (const auto& c : cases) {
    BlockValue image = b.image();
    EXPECT_EQ(nvstore::remove_record(image.bytes, c.name), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(nvstore::record_type(image.bytes, c.gone), -1);
    } else {
      EXPECT_EQ(image, b.image());
    }
  }
}

}  // namespace
